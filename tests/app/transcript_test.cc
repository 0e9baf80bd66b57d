// Golden transcripts of the command (support/transcript.h): each file in transcripts/ is one
// session with the built command, started from a temporary bundle of its own and driven over
// its standard input and output. The `< ` lines after a `> ` line are read before the next
// `> ` is sent, since answers that wait on the application come later than the command's own.
// At the end the input is closed: nothing more may be written, and the command exits with
// status 0 and nothing on standard error. A new case is a new file.
//
// The application on the bundle's socket is the same scripted one for every transcript:
// - fetch_card fails with {"code":"unknown_card","message":"No card has that id."};
// - fetch_setup is answered late, just before the next tool request is: an answer that must
//   never reach the client when the call was cancelled meanwhile;
// - every other tool answers with the value {"tool":<tool>,"input":<input>}, or
//   {"tool":<tool>,"turn":<turn>} for the tools that take a turn: the request as relayed,
//   without its id and deadline, which change from run to run.
#include "support/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/command_process.h"
#include "support/fake_application.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace pallax::testing {
namespace {

/// The scripted application described at the top of this file.
FakeApplication::Script scriptedApplication() {
  return [late = std::string()](const std::string& line) mutable {
    if (!FakeApplication::isToolRequest(line)) return std::vector<std::string>{};
    AgentValue request = *readJSON(line);
    std::string id = FakeApplication::idOf(line);
    std::string tool = *request.find("tool")->asString();
    std::vector<std::string> answers;
    if (!late.empty()) {
      answers.push_back(FakeApplication::valueReply(late, AgentValue("late")));
      late.clear();
    }
    if (tool == "fetch_setup") {
      late = id;
    } else if (tool == "fetch_card") {
      answers.push_back(R"({"id":")" + id +
                        R"(","failure":{"code":"unknown_card","message":"No card has that id."}})");
    } else {
      AgentValue value = AgentValue::emptyObject();
      for (const char* member : {"tool", "turn", "input"}) {
        if (const AgentValue* found = request.find(member)) value.set(member, *found);
      }
      answers.push_back(FakeApplication::valueReply(id, value));
    }
    return answers;
  };
}

class CommandTranscript : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandTranscript, AnswersExactly) {
  std::vector<Exchange> exchanges =
      readTranscript(std::filesystem::path(PALLAX_APP_TRANSCRIPTS) / (GetParam() + ".txt"));
  ASSERT_FALSE(exchanges.empty());

  TempBundle bundle;
  FakeApplication application(bundle.socketPath(), scriptedApplication());
  CommandProcess command(bundle.command());
  for (const Exchange& exchange : exchanges) {
    ASSERT_TRUE(command.send(exchange.sent)) << exchange.sent;
    for (const std::string& expected : exchange.expected) {
      std::optional<std::string> line = command.readLine();
      ASSERT_TRUE(line) << "no answer to " << exchange.sent;
      EXPECT_EQ(*line, expected) << "in answer to " << exchange.sent;
    }
  }
  command.closeInput();
  EXPECT_EQ(command.remainingOutput(), "");
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.errorOutput(), "");
}

// A case's file name is its test's name, so it is made of letters, digits and `_`.
INSTANTIATE_TEST_SUITE_P(Transcripts, CommandTranscript,
                         ::testing::ValuesIn(transcriptNames(PALLAX_APP_TRANSCRIPTS)),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace pallax::testing
