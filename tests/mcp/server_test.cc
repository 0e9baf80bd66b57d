// The server's contracts that a transcript cannot show, served over pipes through serve(): the
// version table, the initialize hook, respond() and onCancel() at odd times, duplicate ids, a
// bounded stop, every answer whole over pipes, sockets and files, the output backlog that
// holds the input back while the client does not read, and the bound on requests in flight.
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"
#include "wire/json_reader.h"

namespace pallax::mcp {
namespace {

std::string initializeLine(const std::string& versionMember) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + versionMember +
         R"("capabilities":{"sampling":{}},"clientInfo":{"name":"c","title":"C","version":"1"}}})";
}

std::string pingLine(const std::string& id) { return requestLine(id, "ping"); }

AgentValue resultOf(const std::string& line) {
  auto value = readJSON(line);
  if (!value || !value->find("result")) {
    ADD_FAILURE() << "no result in " << line.substr(0, 80);
    return AgentValue();
  }
  return *value->find("result");
}

TEST(ServerTest, AnswersTheClientsVersionWhenKnownElseTheNewest) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("protocolVersion":"2025-11-25",)", "2025-11-25"},
      {R"("protocolVersion":"2025-06-18",)", "2025-06-18"},
      {R"("protocolVersion":"2025-03-26",)", "2025-03-26"},
      {R"("protocolVersion":"2024-11-05",)", "2024-11-05"},
      {R"("protocolVersion":"2024-10-07",)", "2025-11-25"},
      {R"("protocolVersion":"2030-01-01",)", "2025-11-25"},
      {R"("protocolVersion":20241105,)", "2025-11-25"},
      {"", "2025-11-25"},
  };
  for (const auto& [member, answered] : cases) {
    Server server(testSetup());
    TestSession session(server);
    session.sendLines({initializeLine(member)});
    std::vector<std::string> written = session.finish();
    ASSERT_EQ(written.size(), 1u) << member;
    EXPECT_EQ(*resultOf(written[0]).find("protocolVersion"), AgentValue(answered)) << member;
  }
}

TEST(ServerTest, InitializeHookSeesTheClientBeforeTheAnswer) {
  Server server({{"plain", "1.0", std::nullopt}, AgentValue::emptyObject(), {}});
  KeptRequests kept(server);
  AgentValue clientInfo, capabilities;
  server.onInitialize([&](const AgentValue& info, const AgentValue& caps) {
    clientInfo = info;
    capabilities = caps;
    // Answered from the hook: its line comes first only when the hook runs before the
    // initialize answer is given.
    kept.await(1).at(0).respond(AgentValue("from the hook"));
  });
  TestSession session(server);
  session.sendLines({keepLine(7), initializeLine("")});
  std::vector<std::string> written = session.finish();

  EXPECT_EQ(clientInfo, *readJSON(R"({"name":"c","title":"C","version":"1"})"));
  EXPECT_EQ(capabilities, *readJSON(R"({"sampling":{}})"));
  // No title when the server has none, and the capabilities object as given.
  EXPECT_EQ(
      written,
      (std::vector<std::string>{
          R"({"id":7,"jsonrpc":"2.0","result":"from the hook"})",
          R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{},)"
          R"("protocolVersion":"2025-11-25","serverInfo":{"name":"plain","version":"1.0"}}})"}));
}

TEST(ServerTest, ACancelReachesTheRequestInFlight) {
  Server server(testSetup());
  // Answers only when cancelled, and then visibly, so that the client sees the cancel arrive.
  server.handle("wait", {[](const Request& request) {
                  request.onCancel([request] { request.respond(AgentValue("cancelled")); });
                }});
  TestSession session(server);
  session.sendLines({requestLine("1", "wait"), requestLine("2", "wait"), cancelLine(1),
                     cancelLine(1), pingLine("3")});
  EXPECT_EQ(session.finish(),
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":"cancelled"})",
                                      R"({"id":3,"jsonrpc":"2.0","result":{}})"}));
}

TEST(ServerTest, RespondCountsOnceAndCancelHooksRunAtMostOnce) {
  Server server(testSetup());
  KeptRequests kept(server);
  TestSession session(server);
  session.sendLines({keepLine(1), keepLine(2), keepLine(3)});
  std::vector<Request> requests = kept.await(3);
  ASSERT_EQ(requests.size(), 3u);

  int hookRuns = 0;  // on the loop
  session.onLoop([&] {
    // 1: answered twice: only the first answer counts; its hook, set before the answer or
    // after it, never runs, though the client cancels it after the answer.
    requests[0].onCancel([&] { ++hookRuns; });
    requests[0].respond(AgentValue("first"));
    requests[0].respond(AgentValue("second"));
    requests[0].onCancel([&] { ++hookRuns; });
    // 2: cancelled twice; its hook runs once.
    requests[1].onCancel([&] { ++hookRuns; });
  });
  // 3: cancelled before its hook is set.
  session.sendLines({cancelLine(1), cancelLine(2), cancelLine(2), cancelLine(3), pingLine("9")});
  EXPECT_EQ(session.awaitLines(2).size(), 2u);
  bool ranAtOnce = false;
  session.onLoop([&] {
    EXPECT_EQ(hookRuns, 1);
    // The hook of a request cancelled already runs at once.
    requests[2].onCancel([&] { ranAtOnce = true; });
  });
  EXPECT_TRUE(ranAtOnce);

  EXPECT_EQ(session.finish(),
            (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":"first"})",
                                      R"({"id":9,"jsonrpc":"2.0","result":{}})"}));
  session.onLoop([&] { EXPECT_EQ(hookRuns, 1); });
}

TEST(ServerTest, RequestsSharingAnIdAreEachAnsweredAndCancelled) {
  Server server(testSetup());
  KeptRequests kept(server);
  TestSession session(server);
  session.sendLines({keepLine(5), keepLine(5), keepLine(5)});
  std::vector<Request> requests = kept.await(3);
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::size_t> cancelled;  // on the loop
  session.onLoop([&] {
    for (std::size_t i = 0; i < requests.size(); ++i)
      requests[i].onCancel([&, i] { cancelled.push_back(i); });
    // The second answered first: each answer is its own request's, and the others stay.
    requests[1].respond(AgentValue("second"));
  });
  session.sendLines({cancelLine(5), pingLine(R"("sync")")});
  EXPECT_EQ(session.awaitLines(2).size(), 2u);
  session.onLoop([&] {
    EXPECT_EQ(cancelled, (std::vector<std::size_t>{0, 2}));
    requests[0].respond(AgentValue("first"));
    requests[1].respond(AgentValue("again"));
  });
  EXPECT_EQ(session.finish(),
            (std::vector<std::string>{R"({"id":5,"jsonrpc":"2.0","result":"second"})",
                                      R"({"id":"sync","jsonrpc":"2.0","result":{}})",
                                      R"({"id":5,"jsonrpc":"2.0","result":"first"})"}));
}

TEST(ServerTest, RespondAfterStopWritesNothing) {
  std::vector<Request> requests;
  std::vector<std::string> written;
  bool hookRan = false;
  {
    Server server(testSetup());
    KeptRequests kept(server);
    TestSession session(server);
    session.sendLines({keepLine(1)});
    requests = kept.await(1);
    ASSERT_EQ(requests.size(), 1u);
    session.stop();
    session.onLoop([&] {
      requests[0].onCancel([&] { hookRan = true; });
      requests[0].respond(AgentValue("late"));
    });
    written = session.output();
  }
  requests[0].respond(AgentValue("later"));  // the server and its loop are gone
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(hookRan);
}

/// Checks that each line is a whole answer whose result is `payload(id)`; gives the ids.
std::multiset<std::int64_t> answeredIds(const std::vector<std::string>& lines,
                                        const std::function<AgentValue(std::int64_t)>& payload) {
  std::multiset<std::int64_t> ids;
  for (const std::string& line : lines) {
    auto value = readJSON(line);
    if (!value || !value->find("result") || !value->find("id")) {
      ADD_FAILURE() << "not an answer: " << line.substr(0, 80);
      continue;
    }
    std::int64_t id = value->find("id")->asInteger().value_or(-1);
    EXPECT_TRUE(*value->find("result") == payload(id)) << "the answer to " << id;
    ids.insert(id);
  }
  return ids;
}

std::multiset<std::int64_t> idsUpTo(int count) {
  std::multiset<std::int64_t> ids;
  for (int id = 0; id < count; ++id) ids.insert(id);
  return ids;
}

/// An echo request whose params carry a payload of `bytes` of one letter chosen by the id,
/// and the result it is answered with.
std::string echoLine(std::int64_t id, std::size_t bytes) {
  return requestLine(std::to_string(id), "echo",
                     R"({"p":")" + std::string(bytes, static_cast<char>('a' + id % 26)) + "\"}");
}
AgentValue echoed(std::int64_t id, std::size_t bytes) {
  return AgentValue(
      AgentValue::Object{{"p", std::string(bytes, static_cast<char>('a' + id % 26))}});
}

TEST(ServerTest, StopEndsEvenWhenTheClientStopsReading) {
  constexpr std::size_t kBytes = 200'000;  // each answer more than a pipe holds
  Server server(testSetup());
  addTestHandlers(server);
  TestSession session(server, {.clientReads = false});
  session.sendLines({echoLine(0, kBytes), echoLine(1, kBytes), echoLine(2, kBytes)});
  auto stopped = std::async(std::launch::async, [&] { session.stop(); });
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);

  // What was written before the grace ran out is read, the last line perhaps cut short; the
  // rest is dropped, and the output ends.
  std::vector<std::string> written = session.output();
  if (!written.empty() && !readJSON(written.back())) written.pop_back();
  EXPECT_LE(written.size(), 3u);
  for (std::int64_t id : answeredIds(written, [&](std::int64_t id) { return echoed(id, kBytes); }))
    EXPECT_LT(id, 3);
}

/// Serving tests run over pipes and over pairs of sockets, which are written differently.
class ServingTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PipeAndSocket, ServingTest, ::testing::Bool(),
                         [](const auto& kind) { return kind.param ? "Socket" : "Pipe"; });

TEST_P(ServingTest, EveryAnswerArrivesOnceAsAWholeLine) {
  constexpr int kRequests = 200;
  constexpr std::size_t kBytes = 20'000;  // a few answers fill a pipe
  Server server(testSetup());
  addTestHandlers(server);
  TestSession session(server, {.sockets = GetParam()});
  std::vector<std::string> lines;
  for (int id = 0; id < kRequests; ++id) lines.push_back(echoLine(id, kBytes));
  session.sendLines(lines);
  EXPECT_EQ(answeredIds(session.finish(), [&](std::int64_t id) { return echoed(id, kBytes); }),
            idsUpTo(kRequests));
  // The descriptors' flags belong to the process that gave them (a terminal's, say).
  EXPECT_TRUE(session.servedFlagsKept());
}

TEST(ServerTest, ALineTooLongIsAParseErrorAndServingGoesOn) {
  Server server(testSetup());
  TestSession session(server, {.maxLineBytes = 1000});
  // The last line has no newline, and still counts.
  session.send(std::string(3500, ' ') + "x\n" + pingLine("2") + "\n" + pingLine("3"));
  EXPECT_EQ(
      session.finish(),
      (std::vector<std::string>{
          R"({"error":{"code":-32700,"data":{"detail":"The line is too long."},)"
          R"("message":"Parse error: The line is too long."},"jsonrpc":"2.0"})",
          R"({"id":2,"jsonrpc":"2.0","result":{}})", R"({"id":3,"jsonrpc":"2.0","result":{}})"}));
}

TEST(ServerTest, InputFromARegularFileIsServed) {
  constexpr int kRequests = 50;
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string lines;
  for (int id = 0; id < kRequests; ++id) lines += echoLine(id, 100) + "\n";
  ASSERT_TRUE(writeAll(::fileno(file), lines));
  ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);

  Server server(testSetup());
  addTestHandlers(server);
  TestSession session(server, {.input = ::fileno(file)});
  EXPECT_EQ(answeredIds(session.finish(), [](std::int64_t id) { return echoed(id, 100); }),
            idsUpTo(kRequests));
  std::fclose(file);
}

/// The backlog hook's calls, in order.
class BacklogCalls {
 public:
  explicit BacklogCalls(Server& server) {
    server.onBacklog([this](bool full) {
      std::lock_guard lock(mutex_);
      calls_.push_back(full);
      changed_.notify_all();
    });
  }
  /// Waits for the first call, which says that the output is full.
  bool awaitFull() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return !calls_.empty(); }) && calls_[0];
  }
  /// The calls so far.
  std::vector<bool> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> calls_;
};

/// Whether the calls say full and drained in turn, from full to drained. The output may fill
/// and drain a few times before the client's channel is full too.
bool fullThenDrained(const std::vector<bool>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] != (i % 2 == 0)) return false;
  }
  return !calls.empty() && !calls.back();
}

/// A server with a small output backlog, whose "large" method answers 32 KiB at once: a
/// string of one letter chosen by the request's id.
class BacklogTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBacklog = 64 * 1024;
  static constexpr std::size_t kAnswerBytes = 32 * 1024;
  static constexpr int kRequests = 64;  // 2 MiB of answers, from 4 KiB of requests

  BacklogTest() {
    server_.handle("large", {[this](const Request& request) {
                     std::int64_t id = request.params().find("n")->asInteger().value_or(-1);
                     {
                       std::lock_guard lock(mutex_);
                       dispatched_.push_back(id);
                     }
                     request.respond(answer(id));
                   }});
  }

  static AgentValue answer(std::int64_t id) {
    return AgentValue(std::string(kAnswerBytes, static_cast<char>('a' + id % 26)));
  }
  static std::string largeLine(std::int64_t id) {
    return requestLine(std::to_string(id), "large", R"({"n":)" + std::to_string(id) + "}");
  }
  /// The ids of the requests dispatched so far.
  std::vector<std::int64_t> dispatched() {
    std::lock_guard lock(mutex_);
    return dispatched_;
  }

  Server server_{testSetup(), kBacklog};
  BacklogCalls backlog_{server_};
  std::mutex mutex_;
  std::vector<std::int64_t> dispatched_;
};

TEST_F(BacklogTest, InputWaitsWhileTheClientDoesNotReadAndAllIsAnsweredOnceItDoes) {
  TestSession session(server_, {.clientReads = false});
  std::vector<std::string> lines;
  for (int id = 0; id < kRequests; ++id) lines.push_back(largeLine(id));
  session.sendLines(lines);
  ASSERT_TRUE(backlog_.awaitFull());

  // A request sent now is not taken while the client reads nothing.
  session.sendLines({largeLine(kRequests)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::int64_t> whileFull = dispatched();
  EXPECT_LT(whileFull.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(std::count(whileFull.begin(), whileFull.end(), kRequests), 0);

  session.readOutput();
  EXPECT_EQ(answeredIds(session.finish(), answer), idsUpTo(kRequests + 1));
  EXPECT_EQ(dispatched().size(), static_cast<std::size_t>(kRequests + 1));
  EXPECT_TRUE(fullThenDrained(backlog_.calls())) << backlog_.calls().size() << " calls";
}

TEST_F(BacklogTest, AClientThatLeavesNoLongerHoldsTheInput) {
  TestSession session(server_, {.clientReads = false});
  std::vector<std::string> lines;
  for (int id = 0; id < kRequests; ++id) lines.push_back(largeLine(id));
  session.sendLines(lines);
  ASSERT_TRUE(backlog_.awaitFull());

  // The writes fail from now on: the output is no longer full, and serving ends with the input.
  session.clientLeaves();
  auto stopped = std::async(std::launch::async, [&] { session.stop(); });
  ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(dispatched().size(), static_cast<std::size_t>(kRequests));
  EXPECT_TRUE(fullThenDrained(backlog_.calls())) << backlog_.calls().size() << " calls";
}

/// The "later" method of a server, registered as one whose handler keeps its requests to answer
/// them later, as a call that waits on something else does: each request, with its params
/// {"n": id}, is kept unanswered on the loop.
class LaterRequests {
 public:
  explicit LaterRequests(Server& server) {
    server.handle("later", Method{[this](const Request& request) { kept_.push_back(request); },
                                  std::nullopt, /*answersLater=*/true});
  }
  /// The requests kept so far; on the loop.
  std::vector<Request>& kept() { return kept_; }

  static std::string line(int id) {
    return requestLine(std::to_string(id), "later", R"({"n":)" + std::to_string(id) + "}");
  }

 private:
  std::vector<Request> kept_;
};

/// The refusal of request `id` for too many requests in flight, as the client reads it.
std::string refusalLine(int id) {
  const std::string detail =
      "4096 requests are waiting for their answers; send it again once one is answered.";
  return R"({"error":{"code":-31429,"data":{"detail":")" + detail +
         R"("},"message":"Too many requests: )" + detail + R"("},"id":)" + std::to_string(id) +
         R"(,"jsonrpc":"2.0"})";
}

TEST(ServerTest, RequestsBeyondTheBoundInFlightAreRefusedAtOnceAndServingGoesOn) {
  constexpr int kBound = static_cast<int>(kMaxRequestsInFlight);
  Server server(testSetup());
  addTestHandlers(server);
  LaterRequests later(server);
  TestSession session(server);
  std::vector<std::string> lines;
  for (int id = 0; id < kBound; ++id) lines.push_back(LaterRequests::line(id));
  // At the bound, one more is refused; a ping after it is answered, and so is a request of a
  // method whose handler answers before it returns.
  lines.insert(lines.end(), {LaterRequests::line(kBound), pingLine(R"("p")"),
                             requestLine(std::to_string(kBound + 1), "echo", R"({"e":1})")});
  session.sendLines(lines);
  EXPECT_EQ(
      session.awaitLines(3),
      (std::vector<std::string>{
          refusalLine(kBound), R"({"id":"p","jsonrpc":"2.0","result":{}})",
          R"({"id":)" + std::to_string(kBound + 1) + R"(,"jsonrpc":"2.0","result":{"e":1}})"}));

  // Once one is answered, the next request is taken in and kept; the one after is refused.
  session.onLoop([&] {
    EXPECT_EQ(later.kept().size(), kMaxRequestsInFlight);
    if (!later.kept().empty()) later.kept().front().respond(AgentValue("done"));
  });
  session.sendLines(
      {LaterRequests::line(kBound + 2), LaterRequests::line(kBound + 3), pingLine(R"("q")")});
  std::vector<std::string> written = session.awaitLines(6);
  EXPECT_EQ(std::vector<std::string>(written.begin() + std::min<std::size_t>(3, written.size()),
                                     written.end()),
            (std::vector<std::string>{R"({"id":0,"jsonrpc":"2.0","result":"done"})",
                                      refusalLine(kBound + 3),
                                      R"({"id":"q","jsonrpc":"2.0","result":{}})"}));
  session.onLoop([&] {
    ASSERT_EQ(later.kept().size(), kMaxRequestsInFlight + 1);
    EXPECT_EQ(*later.kept().back().params().find("n"), AgentValue::integer(kBound + 2));
  });
  // The requests still in flight are dropped at the end, unanswered.
  EXPECT_EQ(session.finish().size(), 6u);
}

}  // namespace
}  // namespace pallax::mcp
