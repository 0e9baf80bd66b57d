// Faults around the real command, seen from the client's side of its pipes: an application
// that keeps dying or writes garbage, a client that stops reading, and a long run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault/command_under_test.h"
#include "fault/fake_application.h"

namespace pallax::testing {
namespace {

using Clock = std::chrono::steady_clock;

/// How long any one wait may go without progress before the command counts as hung.
/// Generous: sanitizer builds on two busy cores are slow, and no wait here measures speed.
Deadline patience() { return Clock::now() + std::chrono::minutes(2); }

std::string queryOf(std::int64_t id) { return "call-" + std::to_string(id); }

/// Drops the application's connections, or restarts it, every few milliseconds until
/// destroyed.
class Killer {
 public:
  explicit Killer(FakeApplication& application)
      : thread_([this, &application] {
          std::mt19937 random(17);
          while (!stop_) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 8000));
            if (random() % 4 == 0) {
              application.restart();
            } else {
              application.dropConnections();
            }
          }
        }) {}
  ~Killer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

/// Makes calls first..first+count-1, at most `window` waiting at a time, and waits for all.
void callInTurn(CommandUnderTest& command, std::int64_t first, std::int64_t count) {
  constexpr std::int64_t kWindow = 16;
  std::size_t answered = command.answerCount();
  for (std::int64_t n = 0; n < count; ++n) {
    if (n >= kWindow) {
      std::size_t due = answered + static_cast<std::size_t>(n - kWindow + 1);
      ASSERT_TRUE(command.awaitAnswers(due, patience()));
    }
    ASSERT_TRUE(command.call(first + n, queryOf(first + n), patience()));
  }
  ASSERT_TRUE(command.awaitAnswers(answered + static_cast<std::size_t>(count), patience()));
}

/// Whether `answer` is a fine answer to the call `id`: its own value, or `failureCode`.
bool answers(const Answer& answer, std::int64_t id, std::string_view failureCode) {
  if (!answer.toolResult) return false;
  return answer.isError ? answer.code == failureCode : answer.echo == queryOf(id);
}

TEST(CommandFaultTest, EveryCallIsAnsweredOnceWhileTheApplicationKeepsDying) {
  CommandUnderTest command;
  FakeApplication application(command.socketPath(), echoReply);
  ASSERT_TRUE(command.initialize(patience()));

  constexpr std::int64_t kCalls = 10000;
  // A few hundred in flight: enough for every kill to catch many, few enough that calls are
  // answered between kills too.
  constexpr std::int64_t kInFlight = 200;
  std::size_t answeredBefore = command.answerCount();
  std::set<std::int64_t> cancelled;
  {
    Killer killer(application);
    std::mt19937 random(29);
    for (std::int64_t id = 1; id <= kCalls; ++id) {
      // Cancelled calls may stay unanswered: they do not count as due.
      std::int64_t due = id - kInFlight - static_cast<std::int64_t>(cancelled.size());
      if (due > 0) {
        ASSERT_TRUE(
            command.awaitAnswers(answeredBefore + static_cast<std::size_t>(due), patience()));
      }
      ASSERT_TRUE(command.call(id, queryOf(id), patience()));
      if (random() % 10 == 0) {  // a recent call, answered or not, perhaps cancelled already
        std::int64_t target = std::max<std::int64_t>(1, id - random() % 20);
        cancelled.insert(target);
        ASSERT_TRUE(command.cancel(target, patience()));
      }
    }
    for (std::int64_t id = 1; id <= kCalls; ++id) {
      if (!cancelled.contains(id)) {
        ASSERT_TRUE(command.awaitAnswer(id, patience())) << id;
      }
    }
  }

  // After the last kill, the next call reconnects; only a socket already dead may fail one.
  std::int64_t next = kCalls;
  bool reconnected = false;
  for (int attempt = 0; attempt < 3 && !reconnected; ++attempt) {
    ++next;
    ASSERT_TRUE(command.call(next, queryOf(next), patience()));
    ASSERT_TRUE(command.awaitAnswer(next, patience()));
    reconnected = answers(command.answersTo(next)[0], next, "none");
  }
  EXPECT_TRUE(reconnected);

  std::vector<std::string> problems;
  for (std::int64_t id = 1; id <= kCalls; ++id) {
    std::vector<Answer> got = command.answersTo(id);
    if (got.size() > 1 || (got.empty() && !cancelled.contains(id)))
      problems.push_back(std::to_string(id) + ": " + std::to_string(got.size()) + " answers");
    for (const Answer& answer : got) {
      if (!answers(answer, id, "app_disconnected"))
        problems.push_back(std::to_string(id) + ": wrong answer " + answer.code + answer.echo);
    }
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  EXPECT_EQ(command.strayLines(), 0u);
  EXPECT_EQ(application.unreadableLines(), 0u);
  EXPECT_EQ(command.finish(patience()), 0);
}

TEST(CommandFaultTest, GarbageFromTheApplicationFailsThePendingCallsAndLaterCallsWork) {
  CommandUnderTest command;
  FakeApplication application(command.socketPath(), [](const AgentRequest& request) {
    bool hold = request.input && request.input->query == "hold";
    return hold ? std::nullopt : std::optional(echoReply(request));
  });
  ASSERT_TRUE(command.initialize(patience()));

  const std::string garbage[] = {
      "not json",
      "",
      "[1,2]",
      R"({"id":"X","value":)",                      // cut short
      R"({"value":{"data":{}}})",                   // no id
      R"({"id":7,"value":1})",                      // an id that is no text
      R"({"id":"X","failure":{"code":"broken"}})",  // a failure without a message
      R"({"id":"X"})",                              // neither value nor failure
  };
  std::int64_t id = 0;
  std::size_t requests = 0;
  for (const std::string& line : garbage) {
    SCOPED_TRACE("garbage: " + line);
    std::vector<std::int64_t> held{id + 1, id + 2, id + 3};
    for (std::int64_t call : held) ASSERT_TRUE(command.call(call, "hold", patience()));
    requests += held.size();
    ASSERT_TRUE(application.awaitRequests(requests, patience()));
    application.broadcast(line);
    for (std::int64_t call : held) {
      ASSERT_TRUE(command.awaitAnswer(call, patience()));
      std::vector<Answer> got = command.answersTo(call);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].isError);
      EXPECT_EQ(got[0].code, "app_disconnected");
    }
    id += 4;
    ASSERT_TRUE(command.call(id, queryOf(id), patience()));
    ++requests;
    ASSERT_TRUE(command.awaitAnswer(id, patience()));
    EXPECT_TRUE(answers(command.answersTo(id)[0], id, "none"));
  }
  EXPECT_EQ(command.finish(patience()), 0);
}

TEST(CommandFaultTest, AClientThatStopsReadingLeavesTheCommandToEndWithItsInput) {
  CommandUnderTest command;
  FakeApplication application(command.socketPath(), echoReply);
  ASSERT_TRUE(command.initialize(patience()));

  for (std::int64_t id = 1; id <= 500; ++id) ASSERT_TRUE(command.call(id, "early", patience()));
  ASSERT_TRUE(command.awaitAnswers(50, patience()));
  command.closeOutput();  // while the rest are being answered
  // The command goes on reading its input; its answers meet the closed pipe.
  for (std::int64_t id = 501; id <= 3000; ++id) ASSERT_TRUE(command.call(id, "late", patience()));
  application.awaitRequests(3000, Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(command.finish(patience()), 0);
}

TEST(CommandFaultTest, MemoryStaysFlatOverAHundredThousandCalls) {
  std::vector<std::string> environment;
#if defined(__SANITIZE_ADDRESS__)
  // Freed memory waits in a quarantine of up to 256 MB by default: it would look like growth.
  const char* options = std::getenv("ASAN_OPTIONS");
  environment.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") +
                        ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
#endif
  CommandUnderTest command(environment);
  FakeApplication application(command.socketPath(), echoReply);
  ASSERT_TRUE(command.initialize(patience()));

  callInTurn(command, 1, 10000);
  long afterTenThousand = command.residentKB();
  callInTurn(command, 10001, 90000);
  long afterHundredThousand = command.residentKB();

  std::size_t answered = 0;
  for (std::int64_t id = 1; id <= 100000; ++id) {
    std::vector<Answer> got = command.answersTo(id);
    answered += got.size() == 1 && answers(got[0], id, "none");
  }
  EXPECT_EQ(answered, 100000u);
  // 90,000 more calls: a leak of 120 bytes a call or more goes past this bound.
  EXPECT_LT(afterHundredThousand, afterTenThousand + 10 * 1024)
      << "VmRSS " << afterTenThousand << " kB after 10,000 calls, " << afterHundredThousand
      << " kB after 100,000";
  EXPECT_EQ(command.finish(patience()), 0);
}

}  // namespace
}  // namespace pallax::testing
