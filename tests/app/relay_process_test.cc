// Tool calls through the real command to a scripted application: the relay lines, the
// results and errors the client gets, cancellation, shutdown and opening the application.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "app/command.h"
#include "support/command_process.h"
#include "support/fake_application.h"
#include "support/test_server.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"

namespace pallax::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pastes `arguments` in as raw JSON, so it must be a valid JSON text, and `tool` must need no
// escaping. call(1, "fetch_state") ends in "params":{"name":"fetch_state","arguments":{}}}.
std::string call(int id, std::string_view tool, std::string_view arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + R"(","arguments":)" +
         std::string(arguments) + "}}";
}

// A missing line is reported as a failure and then read as "null", so callers get a value to go on
// with in either case.
AgentValue parse(const std::optional<std::string>& line) {
  EXPECT_TRUE(line) << "no line";
  auto value = readJSON(line.value_or("null"));
  EXPECT_TRUE(value.ok()) << *line;
  return value ? *value : AgentValue();
}

/// The result of a tools/call answer line.
AgentValue resultOf(const std::optional<std::string>& line) {
  AgentValue answer = parse(line);
  const AgentValue* result = answer.find("result");
  EXPECT_TRUE(result) << line.value_or("");
  return result ? *result : AgentValue();
}

/// Answers a fetch_matches request by the scenario named in its query.
std::vector<std::string> scenario(const std::string& line) {
  auto request = readJSON(line);
  // The hello line has no tool, so it is left unanswered, like text that is not JSON.
  if (!request || !request->find("tool")) return {};
  // Writing the id back as JSON keeps the quotes of a string id, so it can be pasted into the
  // replies below as it is.
  std::string id = toJSON(*request->find("id"), kRelayStyle);
  const AgentValue* input = request->find("input");
  const AgentValue* query = input ? input->find("query") : nullptr;
  std::string name = query && query->asString() ? *query->asString() : "";
  auto failure = [&](std::string_view code, std::string_view message) {
    return std::vector<std::string>{R"({"id":)" + id + R"(,"failure":{"code":")" +
                                    std::string(code) + R"(","message":")" + std::string(message) +
                                    R"("}})"};
  };
  // Without a reply the call stays in flight, which the cancellation, end-of-input and
  // disconnection tests depend on.
  if (name == "hold") return {};
  if (name == "cancelled") return failure("cancelled", "The request was cancelled.");
  if (name == "cancelled-other") return failure("cancelled", "Stopped by the user.");
  if (name == "not-initialized") return failure("not_initialized", "Open a window first.");
  // The slashes are escaped and "link" comes before "a" on purpose: the client must get plain
  // slashes and sorted keys, which shows that the value was parsed and written anew.
  if (name == "url")
    return {R"({"id":)" + id + R"(,"value":{"data":{"link":"https:\/\/example.org\/a","a":1}}})"};
  // 8 << 20 is 8,388,608 characters, so this one reply line is a little over 8 MiB.
  if (name == "big")
    return {R"({"id":)" + id + R"(,"value":{"data":{"text":")" + std::string(8 << 20, 'x') +
            R"("}}})"};
  return FakeApplication::answerTools(line);
}

// The order of the members matters: peer_ takes its socket path and command_ its executable from
// bundle_, and peer_ is constructed before the command starts. Destruction runs the other way
// round.
class RelayProcess : public ::testing::Test {
 protected:
  TempBundle bundle_;
  FakeApplication peer_{bundle_.socketPath(), scenario};
  CommandProcess command_{bundle_.command()};

  // Calls are refused before initialize. Its answer is consumed here, so the first readLine() of a
  // test belongs to the test's own first request.
  void SetUp() override { command_.initialize(); }
  // The end-of-input test has already closed the input and waited when this runs, so closeInput()
  // and wait() must bear being called twice.
  void TearDown() override {
    command_.closeInput();
    EXPECT_EQ(command_.wait(), 0);
  }
};

TEST_F(RelayProcess, WritesTheHelloThenTheRequestAndReusesTheConnection) {
  command_.send(call(1, "fetch_matches", R"({"limit":10})"));
  AgentValue result = resultOf(command_.readLine());
  // The same result goes out twice, as escaped JSON inside a text item and as structuredContent.
  EXPECT_EQ(toJSON(result, kClientStyle),
            R"({"content":[{"text":"{\"tool\":\"fetch_matches\"}","type":"text"}],)"
            R"("isError":false,"structuredContent":{"tool":"fetch_matches"}})");

  command_.send(call(2, "fetch_turn", R"({"matchID":"M-1","gameID":2,"turnID":7})"));
  command_.send(call(3, "fetch_setup"));
  // These two answers are read just to see that both calls gave a result; what the application
  // received is checked below.
  resultOf(command_.readLine());
  resultOf(command_.readLine());

  // Four lines are one hello and three requests. A second hello would shift the indexes used below
  // and raise accepted() above 1.
  ASSERT_TRUE(peer_.waitForLines(4));
  auto lines = peer_.lines();
  EXPECT_EQ(lines[0], R"({"id":"session","hello":{"name":"tests","title":"Tests"}})");
  AgentValue first = parse(lines[1]);
  const std::string& id = *first.find("id")->asString();
  // 36 characters is the length of a UUID in text form, and the next check demands that its
  // letters are upper case. The client's own id, 1, is not what the relay sends.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << id;
  EXPECT_EQ(*first.find("tool"), AgentValue("fetch_matches"));
  EXPECT_EQ(*first.find("input"), parse(R"({"limit":10})"));
  EXPECT_TRUE(first.find("deadline")->asInteger());

  AgentValue turn = parse(lines[2]);
  // The arguments of fetch_turn travel under "turn" in place of "input", while fetch_setup, called
  // with none, still sends an empty "input" object.
  EXPECT_EQ(*turn.find("turn"), parse(R"({"matchID":"M-1","gameID":2,"turnID":7})"));
  EXPECT_EQ(turn.find("input"), nullptr);
  EXPECT_EQ(*parse(lines[3]).find("input"), AgentValue::emptyObject());
  EXPECT_EQ(peer_.accepted(), 1);
}

TEST_F(RelayProcess, AClientWithoutATitleIsNamedAloneInTheHello) {
  CommandProcess untitled(bundle_.command());
  untitled.initialize(R"({"name":"bare","version":"1"})");
  untitled.send(call(1, "fetch_state"));
  EXPECT_EQ(*resultOf(untitled.readLine()).find("isError"), AgentValue::boolean(false));
  ASSERT_TRUE(peer_.waitForLines(1));
  EXPECT_EQ(peer_.lines()[0], R"({"id":"session","hello":{"name":"bare"}})");
  untitled.closeInput();
  EXPECT_EQ(untitled.wait(), 0);
}

TEST_F(RelayProcess, MapsTheApplicationsAnswers) {
  // The code is "cancelled" here as in call 4 below, but the message differs. This one reaches the
  // client as a tool result with isError true, while the other is dropped without a response.
  command_.send(call(1, "fetch_matches", R"({"query":"cancelled-other"})"));
  EXPECT_EQ(
      toJSON(resultOf(command_.readLine()), kClientStyle),
      R"({"content":[{"text":"{\"error\":{\"code\":\"cancelled\",\"message\":\"Stopped by the user.\"}}","type":"text"}],)"
      R"("isError":true,"structuredContent":{"error":{"code":"cancelled","message":"Stopped by the user."}}})");

  // not_initialized becomes a JSON-RPC error with the application's message as its detail, not a
  // tool result.
  command_.send(call(2, "fetch_matches", R"({"query":"not-initialized"})"));
  EXPECT_EQ(
      *command_.readLine(),
      R"({"error":{"code":-32600,"data":{"detail":"Open a window first."},"message":"Invalid Request: Open a window first."},"id":2,"jsonrpc":"2.0"})");

  command_.send(call(3, "fetch_matches", R"({"query":"url"})"));
  EXPECT_EQ(*resultOf(command_.readLine()).find("content")->asArray()->at(0).find("text"),
            AgentValue(R"({"data":{"a":1,"link":"https://example.org/a"}})"));

  // The application's own cancellation gets no response; the next call is served.
  command_.send(call(4, "fetch_matches", R"({"query":"cancelled"})"));
  // Reading id 5 as the next line is the proof that call 4 was not answered. The wait is 60 s in
  // place of the default 20 s, as the reply is large.
  command_.send(call(5, "fetch_matches", R"({"query":"big"})"));
  AgentValue big = parse(command_.readLine(60s));
  EXPECT_EQ(*big.find("id"), AgentValue::integer(5));
  const AgentValue* text =
      big.find("result")->find("structuredContent")->find("data")->find("text");
  EXPECT_EQ(text->asString()->size(), std::size_t{8} << 20);
}

TEST_F(RelayProcess, ACancelledCallGetsNoResponseAndTheApplicationACancelLine) {
  command_.send(call(1, "fetch_matches", R"({"query":"hold"})"));
  // Two lines are the hello and the request. Waiting for them makes sure that the application
  // holds the call before it is cancelled.
  ASSERT_TRUE(peer_.waitForLines(2));
  std::string id = *parse(peer_.lines()[1]).find("id")->asString();
  command_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  ASSERT_TRUE(peer_.waitForLines(3));
  AgentValue cancel = parse(peer_.lines()[2]);
  // The client cancels by its own id, 1, but the application knows the call by the relay's id, so
  // cancelID must carry that one. The cancel line has a different id of its own.
  EXPECT_EQ(*cancel.find("cancelID"), AgentValue(id));
  EXPECT_NE(*cancel.find("id"), AgentValue(id));

  // Answers come in one stream, so a response to call 1 written before the ping's would be read
  // here and fail the comparison.
  command_.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(*command_.readLine(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(RelayProcess, EndOfInputWhileACallWaitsExitsAtOnceWithoutAnswering) {
  command_.send(call(1, "fetch_matches", R"({"query":"hold"})"));
  ASSERT_TRUE(peer_.waitForLines(2));
  command_.closeInput();
  // The held call is never answered, so a command that waited for it would run past 5 s and give
  // -1 in place of 0.
  EXPECT_EQ(command_.wait(5s), 0);
  EXPECT_EQ(command_.remainingOutput(), "");
}

TEST_F(RelayProcess, AnApplicationThatQuitsFailsTheWaitingCallsAndTheNextCallReconnects) {
  command_.send(call(1, "fetch_matches", R"({"query":"hold"})"));
  ASSERT_TRUE(peer_.waitForLines(2));
  // Only the connections are closed; the peer goes on listening, which is what lets the second
  // call connect again.
  peer_.dropConnections();
  AgentValue result = resultOf(command_.readLine());
  EXPECT_EQ(*result.find("structuredContent")->find("error")->find("code"),
            AgentValue("app_disconnected"));
  command_.send(call(2, "fetch_state"));
  EXPECT_EQ(*resultOf(command_.readLine()).find("isError"), AgentValue::boolean(false));
  EXPECT_EQ(peer_.accepted(), 2);
  EXPECT_EQ(peer_.lines()[2].substr(0, 15), R"({"id":"session")");
}

/// A bundle whose main executable is the test application.
class Launch : public ::testing::Test {
 protected:
  TempBundle bundle_;
  // Lies inside the bundle, so it must be declared after bundle_ and is removed along with it.
  fs::path log_ = bundle_.bundle() / "launches.log";

  Launch() {
    fs::create_directories(bundle_.bundle() / "Contents/MacOS");
    fs::copy_file(PALLAX_TEST_APPLICATION, bundle_.bundle() / "Contents/MacOS/Pallax");
  }
  // Runs before bundle_ is destroyed, while the log that holds the process ids can still be read.
  ~Launch() override {
    for (const auto& launch : launches()) ::kill(launch.pid, SIGKILL);
    ::unlink(bundle_.socketPath().c_str());
  }

  // One entry of the log: three numbers separated by white space, in this order.
  struct Started {
    pid_t pid;
    int argc;
    int sessionLeader;
  };
  // Reads the log afresh on each call. A log that does not exist yet gives an empty list, and an
  // entry is added only once all three of its numbers were read.
  std::vector<Started> launches() {
    std::vector<Started> all;
    std::ifstream in(log_);
    for (Started s; in >> s.pid >> s.argc >> s.sessionLeader;) all.push_back(s);
    return all;
  }

  /// Waits until `count` launches have been recorded; false when they are not within 30 s.
  bool started(std::size_t count) {
    // The log is polled every 10 ms, and the count is checked before the deadline.
    for (auto until = std::chrono::steady_clock::now() + 30s; launches().size() < count;
         std::this_thread::sleep_for(10ms)) {
      if (std::chrono::steady_clock::now() > until) return false;
    }
    return true;
  }

  // Gives a default value when the result holds no error, so a comparison with an expected code
  // fails in the test instead of dereferencing null.
  AgentValue errorCode(const std::optional<std::string>& line) {
    AgentValue result = resultOf(line);
    const AgentValue* content = result.find("structuredContent");
    const AgentValue* error = content ? content->find("error") : nullptr;
    return error ? *error->find("code") : AgentValue();
  }
};

TEST_F(Launch, OpensTheApplicationOnceForCallsThatJoinTheCycle) {
  CommandProcess command(bundle_.command());
  command.initialize();
  // All three calls are sent before any answer is read, so that they can share one launch; the log
  // must then hold a single entry.
  for (int id = 1; id <= 3; ++id) command.send(call(id, "fetch_match", R"({"matchID":"m"})"));
  for (int id = 1; id <= 3; ++id)
    EXPECT_EQ(*resultOf(command.readLine()).find("isError"), AgentValue::boolean(false));
  auto started = launches();
  ASSERT_EQ(started.size(), 1u);
  // The application gets no arguments beyond its own name and leads a session of its own, apart
  // from the command's.
  EXPECT_EQ(started[0].argc, 1);
  EXPECT_EQ(started[0].sessionLeader, 1);
  command.closeInput();
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.errorOutput(), "");
}

TEST_F(Launch, AnApplicationThatCannotBeOpenedFailsTheCallsWithOneLine) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command starts.
  std::ofstream(bundle_.bundle() / "exit-status") << 3;
  CommandProcess command(bundle_.command());
  command.initialize();
  command.send(call(1, "fetch_state"));
  EXPECT_EQ(errorCode(command.readLine()), AgentValue("app_launch_failed"));
  command.closeInput();
  EXPECT_EQ(command.wait(), 0);
  EXPECT_EQ(command.errorOutput(), "Pallax could not be opened from this command's bundle.\n");
}

TEST_F(Launch, ABundleWithoutItsDescriptionCannotBeOpened) {
  fs::remove(bundle_.bundle() / "Contents/Info.plist");
  CommandProcess command(bundle_.command());
  command.initialize();
  command.send(call(1, "fetch_state"));
  EXPECT_EQ(errorCode(command.readLine()), AgentValue("app_launch_failed"));
  // The log stays empty, so the call failed without the executable having recorded a start.
  EXPECT_TRUE(launches().empty());
}

TEST_F(Launch, ARunningApplicationThatDoesNotListenIsNotOpenedAgain) {
  std::ofstream(bundle_.bundle() / "silent");
  std::string program = (bundle_.bundle() / "Contents/MacOS/Pallax").string();
  // posix_spawn takes writable strings and a null at the end; `program` must outlive the call
  // because argv points into it.
  char* argv[] = {program.data(), nullptr};
  pid_t running = 0;
  ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);
  // A scope guard: a shared_ptr made with a deleter runs it even for a null pointer, so the
  // application is killed and reaped also when an ASSERT below returns early.
  std::shared_ptr<void> stop(nullptr, [running](void*) {
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
  });
  // The application must have recorded its start before the command looks for it; otherwise the
  // call could find nothing running and open a second one.
  ASSERT_TRUE(started(1)) << "the application did not start";

  // The command's serving on the system's platform, in this process, as the command serves, but
  // with a start time-out of 300 ms in place of 15 s: the process list shows the bundle's
  // application, so nothing is opened, and the wait for its socket ends as it would.
  Platform& platform = systemPlatform();
  AgentEndpoint endpoint =
      AgentEndpoint::make(bundle_.bundle().string(), std::nullopt, platform).value();
  RelayTimings timings;
  timings.startTimeout = 300ms;
  int input[2], output[2];
  // With O_CLOEXEC a program started meanwhile does not inherit the pipe ends. An inherited copy
  // of input[1] would keep the end of input from arriving.
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  mcp::LineCollector client(output[0]);
  // Serving blocks until its input ends, so it runs on another thread. Closing output[1]
  // afterwards is what gives the client its end of output.
  auto served = std::async(std::launch::async, [&] {
    serveCommand(endpoint, platform, input[0], output[1], timings);
    ::close(input[0]);
    ::close(output[1]);
  });
  EXPECT_TRUE(mcp::writeAll(input[1], initializeLine() + "\n" + call(1, "fetch_state") + "\n"));
  std::vector<std::string> lines = client.await(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(errorCode(lines[1]), AgentValue("app_start_timeout"));
  // The single entry is the application spawned by this test.
  EXPECT_EQ(launches().size(), 1u);
  // This ends the input, and so the serving that the next line waits for.
  mcp::closeFd(input[1]);
  served.wait();
  client.all();
  ::close(output[0]);
}

}  // namespace
}  // namespace pallax::testing
