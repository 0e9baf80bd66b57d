// The MCP front of the real command: handshake, protocol versions, tool list, refusals.
#include <gtest/gtest.h>

#include "support/command_process.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace pallax::testing {
namespace {

// Gives each test a bundle and a running command of its own. bundle_ must stay above command_: the
// process starts from a path inside it, and members are destroyed in reverse order, so the process
// object goes before the directory.
class Front : public ::testing::Test {
 protected:
  TempBundle bundle_;
  CommandProcess command_{bundle_.command()};

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing line
  // is reported and then read as "null", so the test carries on without dereferencing an empty
  // optional.
  AgentValue answer() {
    auto line = command_.readLine();
    EXPECT_TRUE(line) << "no answer";
    auto value = readJSON(line.value_or("null"));
    EXPECT_TRUE(value.ok()) << *line;
    return value ? *value : AgentValue();
  }

  // Closing the input is what lets the command exit, and standard error is complete only after
  // that exit, so these three steps keep their order.
  void TearDown() override {
    command_.closeInput();
    EXPECT_EQ(command_.wait(), 0);
    EXPECT_EQ(command_.errorOutput(), "");
  }
};

TEST_F(Front, AnswersInitializeWithItsIdentityAndTheChosenVersion) {
  // The first four versions come back unchanged. One older than them (2024-10-07) and one newer
  // (2026-01-01) are both answered with 2025-11-25, the newest of the four.
  struct Case {
    const char* asked;
    const char* answered;
  } cases[] = {{"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
               {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"2024-10-07", "2025-11-25"}, {"2026-01-01", "2025-11-25"}};
  // The first initialize is answered in full; later ones are refused.
  command_.send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  // The whole line is compared, so the alphabetical order of the keys is part of what is checked.
  EXPECT_EQ(
      *command_.readLine(),
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"pallax","title":"Pallax","version":"1.0"}}})");
  command_.send(
      R"({"jsonrpc":"2.0","id":"again","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  EXPECT_EQ(
      *command_.readLine(),
      R"({"error":{"code":-32600,"data":{"detail":"Server is already initialized"},"message":"Invalid Request: Server is already initialized"},"id":"again","jsonrpc":"2.0"})");

  for (const Case& c : cases) {
    // A process accepts one initialize, so every version is asked of a new process.
    CommandProcess fresh(bundle_.command());
    fresh.send(
        std::string(
            R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":")") +
        c.asked + R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    auto value = readJSON(fresh.readLine().value_or("null"));
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value->find("result")->find("protocolVersion"), AgentValue(c.answered)) << c.asked;
    fresh.closeInput();
    EXPECT_EQ(fresh.wait(), 0);
  }
}

TEST_F(Front, ListsTheNineteenToolsBeforeAndAfterInitialize) {
  command_.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  AgentValue before = answer();
  command_.initialize();
  // The cursor has no effect: the result must equal the one given without params, and it has no
  // nextCursor.
  command_.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})");
  AgentValue after = answer();
  const AgentValue* tools = before.find("result")->find("tools");
  ASSERT_TRUE(tools && tools->asArray());
  EXPECT_EQ(tools->asArray()->size(), 19u);
  EXPECT_EQ(*after.find("result"), *before.find("result"));
  EXPECT_EQ(after.find("result")->find("nextCursor"), nullptr);
}

TEST_F(Front, AMalformedLineIsAnsweredAndServingGoesOn) {
  command_.send("{not json");
  // The answer carries no id, since none could be read from the broken line. The ping that follows
  // is answered although no initialize was sent.
  EXPECT_EQ(
      *command_.readLine(),
      R"({"error":{"code":-32700,"data":{"detail":"The JSON text is malformed."},"message":"Parse error: The JSON text is malformed."},"jsonrpc":"2.0"})");
  command_.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(*command_.readLine(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
}

// No initialize is sent here, yet the code is -32602 and not the -32600 that a valid early call
// gets in the next test. Tool name and arguments are therefore checked before the state of the
// connection.
TEST_F(Front, RefusedCallsAreInvalidParamsWithTheirDetail) {
  struct Case {
    const char* call;
    const char* detail;
  } cases[] = {
      {R"({"name":"Fetch_matches","arguments":{}})", "Unknown tool: Fetch_matches"},
      {R"({"name":"navigate_cards"})", "Unknown tool: navigate_cards"},
      {R"({"name":"fetch_turn","arguments":{"matchID":"m","gameID":1}})", "Supply turnID."},
      {R"({"name":"fetch_game","arguments":{"gameID":0}})", "gameID is an integer of 1 or more."},
      {R"({"name":"fetch_state","arguments":{"x":1}})", "This tool takes no arguments."},
      {R"({"name":"fetch_matches","arguments":[1]})", "The arguments could not be read."},
  };
  int id = 0;
  for (const Case& c : cases) {
    command_.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                  R"(,"method":"tools/call","params":)" + c.call + "}");
    std::string detail = c.detail;
    // The detail appears twice, alone under data and after the prefix in message. The numeric id
    // is echoed without quotes.
    EXPECT_EQ(*command_.readLine(), R"({"error":{"code":-32602,"data":{"detail":")" + detail +
                                        R"("},"message":"Invalid params: )" + detail +
                                        R"("},"id":)" + std::to_string(id) +
                                        R"(,"jsonrpc":"2.0"})");
  }
}

TEST_F(Front, AValidCallBeforeInitializeIsAnInvalidRequest) {
  command_.send(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"fetch_setup"}})");
  EXPECT_EQ(
      *command_.readLine(),
      R"({"error":{"code":-32600,"data":{"detail":"Initialize the MCP connection first."},"message":"Invalid Request: Initialize the MCP connection first."},"id":3,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace pallax::testing
