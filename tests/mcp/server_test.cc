// The server's contracts that a transcript cannot show: the version table, the initialize
// hook, respond() and onCancel() from other threads and at odd times, and a bounded stop.
#include "mcp/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mcp/test_server.h"
#include "wire/json_reader.h"

namespace pallax::mcp {
namespace {

std::string initializeLine(const std::string& versionMember) {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + versionMember +
         R"("capabilities":{"sampling":{}},"clientInfo":{"name":"c","title":"C","version":"1"}}})";
}

AgentValue resultOf(const std::string& line) {
  auto value = readJSON(line);
  if (!value || !value->find("result")) {
    ADD_FAILURE() << "no result in " << line;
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
    Server server(testIdentity(), testCapabilities());
    TestSession session(server);
    session.transport().send(initializeLine(member));
    std::vector<std::string> written = session.finish();
    ASSERT_EQ(written.size(), 1u) << member;
    EXPECT_EQ(*resultOf(written[0]).find("protocolVersion"), AgentValue(answered)) << member;
  }
}

TEST(ServerTest, InitializeHookSeesTheClientBeforeTheAnswer) {
  Server server({"plain", "1.0", std::nullopt}, AgentValue::emptyObject());
  MemoryTransport* transport = nullptr;
  std::size_t writtenAtHook = 99;
  AgentValue clientInfo, capabilities;
  server.onInitialize([&](const AgentValue& info, const AgentValue& caps) {
    clientInfo = info;
    capabilities = caps;
    writtenAtHook = transport->written().size();
  });
  TestSession session(server);
  transport = &session.transport();
  session.transport().send(initializeLine(""));
  std::vector<std::string> written = session.finish();

  EXPECT_EQ(writtenAtHook, 0u);
  EXPECT_EQ(clientInfo, *readJSON(R"({"name":"c","title":"C","version":"1"})"));
  EXPECT_EQ(capabilities, *readJSON(R"({"sampling":{}})"));
  ASSERT_EQ(written.size(), 1u);
  // No title when the server has none, and the capabilities object as given.
  EXPECT_EQ(written[0],
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"plain","version":"1.0"}}})");
}

TEST(ServerTest, ALineTooLongToKeepIsAParseErrorAndServingGoesOn) {
  Server server(testIdentity(), testCapabilities());
  TestSession session(server);
  session.transport().send(InputLine{{}, true});
  session.transport().send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(session.finish(),
            (std::vector<std::string>{
                R"({"error":{"code":-32700,"data":{"detail":"The line is too long."},)"
                R"("message":"Parse error: The line is too long."},"jsonrpc":"2.0"})",
                R"({"id":1,"jsonrpc":"2.0","result":{}})"}));
}

TEST(ServerTest, RespondCountsOnceAndCancelHooksRunAtMostOnce) {
  Server server(testIdentity(), testCapabilities());
  KeptRequests kept(server);
  TestSession session(server);
  for (int id = 1; id <= 3; ++id) session.transport().send(keepLine(id));
  std::vector<Request> requests = kept.await(3);
  ASSERT_EQ(requests.size(), 3u);

  // 1: answered twice; only the first answer counts, and a later hook never runs.
  requests[0].respond(AgentValue("first"));
  requests[0].respond(AgentValue("second"));
  std::atomic<int> hookRuns = 0;
  requests[0].onCancel([&] { ++hookRuns; });
  // 2: cancelled twice; its hook runs once, on the reading thread.
  requests[1].onCancel([&] { ++hookRuns; });
  session.transport().send(cancelLine(1));
  session.transport().send(cancelLine(2));
  session.transport().send(cancelLine(2));
  // 3: cancelled before its hook is set; the hook runs at once when it is set.
  session.transport().send(cancelLine(3));
  session.transport().send(R"({"jsonrpc":"2.0","id":"sync","method":"ping"})");
  session.transport().waitForLines(2, kPatience);
  EXPECT_EQ(hookRuns, 1);
  bool ranAtOnce = false;
  requests[2].onCancel([&] { ranAtOnce = true; });
  EXPECT_TRUE(ranAtOnce);

  std::vector<std::string> written = session.finish();
  EXPECT_EQ(written, (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":"first"})",
                                               R"({"id":"sync","jsonrpc":"2.0","result":{}})"}));
  EXPECT_EQ(hookRuns, 1);
}

TEST(ServerTest, RespondAfterStopWritesNothing) {
  std::vector<Request> requests;
  std::vector<std::string> written;
  {
    Server server(testIdentity(), testCapabilities());
    KeptRequests kept(server);
    TestSession session(server);
    session.transport().send(keepLine(1));
    requests = kept.await(1);
    written = session.finish();
  }
  ASSERT_EQ(requests.size(), 1u);
  requests[0].respond(AgentValue("late"));  // the server is gone: dropped
  EXPECT_TRUE(written.empty());
}

TEST(ServerTest, StopEndsEvenWhenTheClientStopsReading) {
  Server server(testIdentity(), testCapabilities());
  TestSession session(server);
  session.transport().holdWrites(true);
  session.transport().send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  session.transport().send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  auto finished = std::async(std::launch::async, [&] { return session.finish(); });
  ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(finished.get().empty());
  EXPECT_TRUE(session.transport().closed());
}

TEST(ServerTest, ResponsesFromManyThreadsEachArriveAsOneWholeLine) {
  constexpr int kRequests = 400;
  constexpr int kThreads = 4;
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  auto collected = std::async(std::launch::async, [&] { return readAllLines(output[0]); });

  Server server(testIdentity(), testCapabilities());
  KeptRequests kept(server);
  StdioTransport transport(input[0], output[1]);
  auto served = std::async(std::launch::async, [&] { server.serve(transport); });
  std::string requests;
  for (int id = 0; id < kRequests; ++id) requests += keepLine(id) + "\n";
  ASSERT_EQ(::write(input[1], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  std::vector<Request> pending = kept.await(kRequests);
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(kRequests));

  // Results larger than a pipe's atomic write, answered twice from different threads.
  const std::string payload(6000, 'x');
  std::vector<std::thread> responders;
  for (int t = 0; t < kThreads; ++t) {
    responders.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        if (i % kThreads == t || (i + 1) % kThreads == t) pending[i].respond(AgentValue(payload));
      }
    });
  }
  for (std::thread& responder : responders) responder.join();
  ::close(input[1]);
  served.get();
  server.stop();
  ::close(output[1]);

  std::set<std::int64_t> ids;
  for (const std::string& line : collected.get()) {
    auto value = readJSON(line);
    ASSERT_TRUE(value) << line.substr(0, 80);
    EXPECT_EQ(*value->find("result"), AgentValue(payload));
    ids.insert(value->find("id")->asInteger().value_or(-1));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), kRequests - 1);
  ::close(input[0]);
  ::close(output[0]);
}

}  // namespace
}  // namespace pallax::mcp
