// The command's whole serving run, in-process: serveCommand() over pipes that the test holds,
// against a scripted application, stopped by the end of its input while calls are in flight,
// a hundred times over. Each time it returns, the calls held by the application get no answer,
// and the relay lets the application go. Light enough for ThreadSanitizer, which watches the
// loop's thread against the test's client and application threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/command.h"
#include "support/fake_application.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "wire/json_reader.h"

namespace pallax {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;

/// Generous: ThreadSanitizer on two busy cores is slow, and no wait here measures speed.
constexpr std::chrono::milliseconds kPatience = 60s;
constexpr int kRounds = 100;

/// tools/call of fetch_matches with {"query": query}.
std::string callLine(int id, std::string_view query) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"fetch_matches","arguments":{"query":")" +
         std::string(query) + R"("}}})";
}

/// Answers every tool request but those whose query is "hold".
std::vector<std::string> answerUnlessHeld(const std::string& line) {
  if (line.find(R"("query":"hold")") != std::string::npos) return {};
  return FakeApplication::answerTools(line);
}

/// The ids of the answers among `lines`; a line that is no answer counts as -1.
std::multiset<std::int64_t> answeredIds(const std::vector<std::string>& lines) {
  std::multiset<std::int64_t> ids;
  for (const std::string& line : lines) {
    Outcome<AgentValue> answer = readJSON(line);
    const AgentValue* id = answer ? answer->find("id") : nullptr;
    bool answers = id && (answer->find("result") || answer->find("error"));
    ids.insert(answers ? id->asInteger().value_or(-1) : -1);
  }
  return ids;
}

TEST(ShutdownTest, StopsWithCallsInFlightEveryTime) {
  mcp::ignoreBrokenPipes();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every other round closes the input once the answered calls are answered and the held
    // ones wait on the application; the others at once, wherever the calls are by then.
    const bool settled = round % 2 == 0;
    testing::TempDir directory;
    FakePlatform platform;
    AgentEndpoint endpoint =
        AgentEndpoint::make(directory / "Pallax.app", directory.path(), platform).value();
    FakeApplication application(endpoint.socketPath, answerUnlessHeld);

    int input[2], output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    mcp::LineCollector client(output[0]);
    auto served = std::async(std::launch::async, [&] {
      serveCommand(endpoint, platform, input[0], output[1]);
      // The command's descriptors stay open; the client sees its output end once they close.
      ::close(input[0]);
      ::close(output[1]);
    });

    std::string lines =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
        R"("2025-06-18","capabilities":{},"clientInfo":{"name":"tests","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n";
    for (int id = 1; id <= 3; ++id) lines += callLine(id, "answer") + "\n";
    for (int id = 4; id <= 6; ++id) lines += callLine(id, "hold") + "\n";
    EXPECT_TRUE(mcp::writeAll(input[1], lines));
    if (settled) {
      EXPECT_EQ(client.await(4).size(), 4u);
      EXPECT_TRUE(application.waitForRequests(6, kPatience));
    }
    mcp::closeFd(input[1]);

    if (served.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "serveCommand did not return";
      std::abort();  // it holds what this frame owns: nothing can be freed under it
    }
    std::multiset<std::int64_t> answered = answeredIds(client.all());
    // Whatever was answered was answered once; the held calls never are.
    EXPECT_EQ(std::set<std::int64_t>(answered.begin(), answered.end()).size(), answered.size());
    for (std::int64_t id : answered) EXPECT_TRUE(id >= 0 && id <= 3) << id;
    if (settled) {
      EXPECT_EQ(answered, (std::multiset<std::int64_t>{0, 1, 2, 3}));
      EXPECT_TRUE(application.waitForHangUps(1, kPatience));
    }
    mcp::closeFd(output[0]);
  }
}

}  // namespace
}  // namespace pallax
