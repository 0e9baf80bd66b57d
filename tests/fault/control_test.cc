// A client that keeps more calls in flight than the command lets wait, to an application that
// accepts the connection and then reads nothing: the calls beyond the bound are refused at once,
// and the command stays in the client's control meanwhile, answering each ping within a second
// and acting on a cancellation; once the application closes its connection, or reads and
// answers, every call has had exactly one answer, and the cancelled call none.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/command_process.h"
#include "support/fake_application.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"

namespace pallax::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// Generous: a sanitizer build on two busy cores is slow, and only the pings' bound measures.
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);
/// How long a ping's answer may take, from the client's write to its read.
constexpr std::chrono::milliseconds kPingBound = 1s;

constexpr int kCalls = 10'000;
/// The calls are written in bursts, each with a ping behind it.
constexpr int kBursts = 10;
/// Pings in all: one behind each burst, then one every 200 ms while the calls wait.
constexpr int kPings = 25;
/// How many calls the command lets wait for their answers (kMaxRequestsInFlight).
constexpr int kInFlight = 4'096;
constexpr int kTooManyRequests = -31429;

std::string pingLine(int n) {
  return R"({"jsonrpc":"2.0","id":"p)" + std::to_string(n) + R"(","method":"ping"})";
}

/// The command's output as the client reads it: the answers to the calls by id, and the pings
/// answered.
class Replies {
 public:
  explicit Replies(CommandProcess& command) : command_(command) {}

  /// Reads lines until `done()`; false when the next line takes longer than `patience`.
  template <class Done>
  bool readUntil(Done done, std::chrono::milliseconds patience = kPatience) {
    while (!done()) {
      std::optional<std::string> line = command_.readLine(patience);
      if (!line) return false;
      take(*line);
    }
    return true;
  }
  /// Reads lines until the ping `n` is answered, as readUntil().
  bool awaitPing(int n) {
    const std::string id = "p" + std::to_string(n);
    return readUntil([&] { return !pings.empty() && pings.back() == id; });
  }
  /// Takes in what is left of the output once it has ended.
  void readToTheEnd() {
    while (std::optional<std::string> line = command_.readLine(kPatience)) take(*line);
  }

  std::map<std::int64_t, std::vector<AgentValue>> calls;  ///< the answers, by call id
  std::vector<std::string> pings;                         ///< the ids of the pings answered
  std::size_t answers = 0;                                ///< to the calls
  std::size_t refused = 0;                                ///< of those, refusals
  std::vector<std::string> strays;                        ///< lines of neither kind

 private:
  void take(const std::string& line) {
    Outcome<AgentValue> message = readJSON(line);
    const AgentValue* id = message ? message->find("id") : nullptr;
    if (id && id->asInteger()) {
      const AgentValue* error = message->find("error");
      refused += error && *error->find("code") == AgentValue::integer(kTooManyRequests);
      calls[*id->asInteger()].push_back(std::move(*message));
      ++answers;
    } else if (id && id->asString() && message->find("result")) {
      pings.push_back(*id->asString());
    } else {
      strays.push_back(line.substr(0, 200));
    }
  }

  CommandProcess& command_;
};

/// An answer to a call, in short: "refused" for too many requests, "failed <code>" for a tool
/// result with isError, "value <structuredContent>" for one without, "other <line>" else.
std::string summary(const AgentValue& answer) {
  const AgentValue* error = answer.find("error");
  if (error && *error->find("code") == AgentValue::integer(kTooManyRequests)) return "refused";
  const AgentValue* result = answer.find("result");
  const AgentValue* content = result ? result->find("structuredContent") : nullptr;
  if (!content) return "other " + toJSON(answer, kClientStyle).substr(0, 300);
  if (*result->find("isError") == AgentValue::boolean(true)) {
    const AgentValue* code =
        content->find("error") ? content->find("error")->find("code") : nullptr;
    return "failed " + (code ? toJSON(*code, kClientStyle) : std::string("?"));
  }
  return "value " + toJSON(*content, kClientStyle);
}

/// How the application ends the wait: it closes its connection, or starts reading.
enum class Ending { closes, reads };

void PrintTo(Ending ending, std::ostream* out) {
  *out << (ending == Ending::closes ? "the application closes" : "the application reads");
}

class ControlTest : public ::testing::TestWithParam<Ending> {};

TEST_P(ControlTest, TheClientKeepsControlWhileTheApplicationReadsNothing) {
  TempBundle bundle;
  FakeApplication application(bundle.socketPath());
  application.holdInput(true);
  CommandProcess command(bundle.command());
  ASSERT_NE(command.initialize(), "");
  Replies replies(command);

  std::vector<long long> slow;  // the pings over the bound, in ms
  long long slowest = 0;
  // Writes `before` and the ping `n` behind it, and reads until the ping is answered, which
  // must be within the bound of the ping's write.
  auto ping = [&](int n, const std::string& before = {}) {
    ASSERT_TRUE(command.write(before + pingLine(n) + "\n", kPatience));
    const Clock::time_point sent = Clock::now();
    ASSERT_TRUE(replies.awaitPing(n)) << "no answer to ping " << n;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    if (took >= kPingBound) slow.push_back(took.count());
    slowest = std::max<long long>(slowest, took.count());
  };

  // The calls come in bursts, each with a ping behind it; the calls beyond those that may wait
  // are refused without waiting for the application.
  for (int burst = 0, id = 1; burst < kBursts; ++burst) {
    std::string calls;
    for (int end = id + kCalls / kBursts; id < end; ++id)
      calls += toolCallLine(id, "fetch_state") + "\n";
    ping(burst, calls);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_TRUE(replies.readUntil([&] { return replies.refused == std::size_t{kCalls - kInFlight}; }))
      << replies.refused << " refused";
  EXPECT_EQ(replies.answers, replies.refused);

  // Then pings alone, one every 200 ms, while the calls wait.
  for (int n = kBursts; n < kPings; ++n) {
    const Clock::time_point sent = Clock::now();
    ping(n);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_until(sent + 200ms);
  }
  RecordProperty("slowestPingMs", static_cast<int>(slowest));
  EXPECT_TRUE(slow.empty()) << slow.size() << " pings slower than the bound, the first "
                            << slow.front() << " ms";

  // A cancelled call makes room at once: the next call waits, the one after is refused.
  ASSERT_TRUE(command.send(cancelLine(7)));
  ASSERT_TRUE(command.send(toolCallLine(kCalls + 1, "fetch_state")));
  ASSERT_TRUE(command.send(toolCallLine(kCalls + 2, "fetch_state")));
  ASSERT_TRUE(command.send(pingLine(kPings)));
  ASSERT_TRUE(replies.awaitPing(kPings));
  EXPECT_EQ(replies.calls.count(kCalls + 1), 0u);
  EXPECT_EQ(replies.calls.count(kCalls + 2), 1u);

  // What the calls that waited get.
  std::string waited;
  if (GetParam() == Ending::closes) {
    application.dropConnections();
    waited = R"(failed "app_disconnected")";
  } else {
    application.holdInput(false);
    waited = R"(value {"tool":"fetch_state"})";
  }
  // Every call but the cancelled one: those refused, and those that waited.
  const std::size_t due = kCalls + 2 - 1;
  ASSERT_TRUE(replies.readUntil([&] { return replies.answers >= due; })) << replies.answers;
  command.closeInput();
  replies.readToTheEnd();
  EXPECT_EQ(command.wait(kPatience), 0);

  EXPECT_EQ(replies.calls.count(7), 0u) << "the cancelled call was answered";
  std::vector<std::string> problems;
  for (std::int64_t id = 1; id <= kCalls + 2; ++id) {
    if (id == 7) continue;
    const bool refused = (id > kInFlight && id <= kCalls) || id == kCalls + 2;
    const std::vector<AgentValue>& got = replies.calls[id];
    if (got.size() != 1) {
      problems.push_back(std::to_string(id) + ": " + std::to_string(got.size()) + " answers");
    } else if (std::string answer = summary(got[0]); answer != (refused ? "refused" : waited)) {
      problems.push_back(std::to_string(id) + ": " + answer);
    }
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " calls answered wrongly, the first "
                                << problems.front();
  EXPECT_EQ(replies.strays, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Endings, ControlTest, ::testing::Values(Ending::closes, Ending::reads),
                         [](const auto& ending) {
                           return ending.param == Ending::closes ? "ApplicationCloses"
                                                                 : "ApplicationReads";
                         });

}  // namespace
}  // namespace pallax::testing
