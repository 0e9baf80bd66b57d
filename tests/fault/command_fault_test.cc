// Faults around the real command, seen from the client's side of its pipes: an application
// that keeps dying or writes garbage, a client that stops reading, and a long run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/command_process.h"
#include "support/fake_application.h"
#include "support/sanitizers.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/relay_records.h"

namespace pallax::testing {
namespace {

/// How long any one wait may go without progress before the command counts as hung.
/// Generous: sanitizer builds on two busy cores are slow, and no wait here measures speed.
constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

std::string queryOf(std::int64_t id) { return "call-" + std::to_string(id); }

/// tools/call of fetch_matches with {"query": query}.
std::string callLine(std::int64_t id, std::string_view query) {
  std::string arguments;
  writeJSONString(query, false, arguments);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"fetch_matches","arguments":{"query":)" +
         arguments + "}}}";
}

/// The application's answer to a tool request: a value that echoes the request's `query`,
/// {"data":{"echo":<query>}}, so that a client can tell that an answer reached the call it was
/// meant for. Other lines get none.
std::vector<std::string> echoQuery(const std::string& line) {
  Outcome<AgentRequest> request = decodeRequest(line);
  if (!request || !request->tool) return {};
  AgentValue data = AgentValue::emptyObject();
  data.set("echo", request->input && request->input->query ? AgentValue(*request->input->query)
                                                           : AgentValue());
  AgentValue value = AgentValue::emptyObject();
  value.set("data", std::move(data));
  return {encodeReply(AgentReply{request->id, std::move(value), std::nullopt})};
}

/// Lines from the command that do not read as requests.
std::size_t unreadableLines(FakeApplication& application) {
  std::vector<std::string> lines = application.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return !decodeRequest(line).ok(); }));
}

/// What the client received for one call.
struct Answer {
  bool toolResult = false;  ///< a tools/call result; otherwise a JSON-RPC error
  bool isError = false;     ///< the result's isError
  std::string code;         ///< the failure's code, for a result with isError
  std::string echo;         ///< data.echo of a successful result
};

/// The command's answers by JSON-RPC id, taken from its output as a test waits for them, so
/// that a test sees every answer a call got, duplicates included.
class Answers {
 public:
  explicit Answers(CommandProcess& command) : command_(command) {}

  /// Waits until `count` answers have come in all; false when one wait for the next line
  /// passes kPatience or the output ends first.
  bool await(std::size_t count) {
    while (count_ < count) {
      if (!take(kPatience)) return false;
    }
    return true;
  }
  /// Waits until the call `id` has an answer, as await().
  bool awaitAnswer(std::int64_t id) {
    while (!answers_.contains(id)) {
      if (!take(kPatience)) return false;
    }
    return true;
  }
  std::vector<Answer> to(std::int64_t id) {
    auto found = answers_.find(id);
    return found == answers_.end() ? std::vector<Answer>{} : found->second;
  }
  /// Answers so far, those that have come without being waited for included.
  std::size_t count() {
    while (take(std::chrono::milliseconds(0))) {
    }
    return count_;
  }
  /// Output lines so far that are not a JSON-RPC answer with an integer id.
  std::size_t strays() {
    count();
    return strays_;
  }

 private:
  /// Takes the next output line; false when none comes within `timeout`.
  bool take(std::chrono::milliseconds timeout) {
    std::optional<std::string> line = command_.readLine(timeout);
    if (!line) return false;
    Outcome<AgentValue> message = readJSON(*line);
    const AgentValue* id = message ? message->find("id") : nullptr;
    std::optional<std::int64_t> number = id ? id->asInteger() : std::nullopt;
    if (!number) {
      ++strays_;
      return true;
    }
    Answer answer;
    if (const AgentValue* result = message->find("result")) {
      answer.toolResult = true;
      const AgentValue* isError = result->find("isError");
      answer.isError = isError && isError->asBoolean().value_or(false);
      const AgentValue* content = result->find("structuredContent");
      const AgentValue* error = content ? content->find("error") : nullptr;
      const AgentValue* data = content ? content->find("data") : nullptr;
      if (const std::string* code = textAt(error, "code")) answer.code = *code;
      if (const std::string* echo = textAt(data, "echo")) answer.echo = *echo;
    }
    answers_[*number].push_back(std::move(answer));
    ++count_;
    return true;
  }
  static const std::string* textAt(const AgentValue* value, std::string_view key) {
    const AgentValue* member = value ? value->find(key) : nullptr;
    return member ? member->asString() : nullptr;
  }

  CommandProcess& command_;
  std::unordered_map<std::int64_t, std::vector<Answer>> answers_;
  std::size_t count_ = 0;
  std::size_t strays_ = 0;
};

/// The built command in a bundle of its own, with its answers; `environment` as for
/// CommandProcess.
struct Command {
  explicit Command(const std::vector<std::string>& environment = {})
      : process(bundle.command(), {}, environment) {}

  /// Calls fetch_matches as the call `id`, with `query`.
  bool call(std::int64_t id, std::string_view query) {
    return process.send(callLine(id, query), kPatience);
  }
  bool initialize() { return !process.initialize().empty(); }
  int finish() {
    process.closeInput();
    return process.wait(kPatience);
  }

  TempBundle bundle;
  CommandProcess process;
  Answers answers{process};
};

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
void callInTurn(Command& command, std::int64_t first, std::int64_t count) {
  constexpr std::int64_t kWindow = 16;
  std::size_t answered = command.answers.count();
  for (std::int64_t n = 0; n < count; ++n) {
    if (n >= kWindow) {
      ASSERT_TRUE(command.answers.await(answered + static_cast<std::size_t>(n - kWindow + 1)));
    }
    ASSERT_TRUE(command.call(first + n, queryOf(first + n)));
  }
  ASSERT_TRUE(command.answers.await(answered + static_cast<std::size_t>(count)));
}

/// Whether `answer` is a fine answer to the call `id`: its own value, or `failureCode`.
bool answers(const Answer& answer, std::int64_t id, std::string_view failureCode) {
  if (!answer.toolResult) return false;
  return answer.isError ? answer.code == failureCode : answer.echo == queryOf(id);
}

TEST(CommandFaultTest, EveryCallIsAnsweredOnceWhileTheApplicationKeepsDying) {
  Command command;
  FakeApplication application(command.bundle.socketPath(), echoQuery);
  ASSERT_TRUE(command.initialize());

  constexpr std::int64_t kCalls = 10000;
  // A few hundred in flight: enough for every kill to catch many, few enough that calls are
  // answered between kills too.
  constexpr std::int64_t kInFlight = 200;
  std::size_t answeredBefore = command.answers.count();
  std::set<std::int64_t> cancelled;
  {
    Killer killer(application);
    std::mt19937 random(29);
    for (std::int64_t id = 1; id <= kCalls; ++id) {
      // Cancelled calls may stay unanswered: they do not count as due.
      std::int64_t due = id - kInFlight - static_cast<std::int64_t>(cancelled.size());
      if (due > 0) {
        ASSERT_TRUE(command.answers.await(answeredBefore + static_cast<std::size_t>(due)));
      }
      ASSERT_TRUE(command.call(id, queryOf(id)));
      if (random() % 10 == 0) {  // a recent call, answered or not, perhaps cancelled already
        std::int64_t target = std::max<std::int64_t>(1, id - random() % 20);
        cancelled.insert(target);
        ASSERT_TRUE(command.process.send(cancelLine(target), kPatience));
      }
    }
    for (std::int64_t id = 1; id <= kCalls; ++id) {
      if (!cancelled.contains(id)) {
        ASSERT_TRUE(command.answers.awaitAnswer(id)) << id;
      }
    }
  }

  // After the last kill, the next call reconnects; only a socket already dead may fail one.
  std::int64_t next = kCalls;
  bool reconnected = false;
  for (int attempt = 0; attempt < 3 && !reconnected; ++attempt) {
    ++next;
    ASSERT_TRUE(command.call(next, queryOf(next)));
    ASSERT_TRUE(command.answers.awaitAnswer(next));
    reconnected = answers(command.answers.to(next)[0], next, "none");
  }
  EXPECT_TRUE(reconnected);

  std::vector<std::string> problems;
  for (std::int64_t id = 1; id <= kCalls; ++id) {
    std::vector<Answer> got = command.answers.to(id);
    if (got.size() > 1 || (got.empty() && !cancelled.contains(id)))
      problems.push_back(std::to_string(id) + ": " + std::to_string(got.size()) + " answers");
    for (const Answer& answer : got) {
      if (!answers(answer, id, "app_disconnected"))
        problems.push_back(std::to_string(id) + ": wrong answer " + answer.code + answer.echo);
    }
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  EXPECT_EQ(command.answers.strays(), 0u);
  EXPECT_EQ(unreadableLines(application), 0u);
  EXPECT_EQ(command.finish(), 0);
}

TEST(CommandFaultTest, GarbageFromTheApplicationFailsThePendingCallsAndLaterCallsWork) {
  Command command;
  FakeApplication application(command.bundle.socketPath(), [](const std::string& line) {
    Outcome<AgentRequest> request = decodeRequest(line);
    bool hold = request && request->input && request->input->query == "hold";
    return hold ? std::vector<std::string>{} : echoQuery(line);
  });
  ASSERT_TRUE(command.initialize());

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
    for (std::int64_t call : held) ASSERT_TRUE(command.call(call, "hold"));
    requests += held.size();
    ASSERT_TRUE(application.waitForRequests(requests, kPatience));
    application.write(line);
    for (std::int64_t call : held) {
      ASSERT_TRUE(command.answers.awaitAnswer(call));
      std::vector<Answer> got = command.answers.to(call);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].isError);
      EXPECT_EQ(got[0].code, "app_disconnected");
    }
    id += 4;
    ASSERT_TRUE(command.call(id, queryOf(id)));
    ++requests;
    ASSERT_TRUE(command.answers.awaitAnswer(id));
    EXPECT_TRUE(answers(command.answers.to(id)[0], id, "none"));
  }
  EXPECT_EQ(command.finish(), 0);
}

TEST(CommandFaultTest, AClientThatStopsReadingLeavesTheCommandToEndWithItsInput) {
  Command command;
  FakeApplication application(command.bundle.socketPath(), echoQuery);
  ASSERT_TRUE(command.initialize());

  for (std::int64_t id = 1; id <= 500; ++id) ASSERT_TRUE(command.call(id, "early"));
  ASSERT_TRUE(command.answers.await(50));
  command.process.closeOutput();  // while the rest are being answered
  // The command goes on reading its input; its answers meet the closed pipe.
  for (std::int64_t id = 501; id <= 3000; ++id) ASSERT_TRUE(command.call(id, "late"));
  // Every call is still relayed, though none of their answers can reach the client.
  EXPECT_TRUE(application.waitForRequests(3000, kPatience))
      << application.requests().size() << " calls relayed";
  EXPECT_EQ(command.finish(), 0);
}

TEST(CommandFaultTest, MemoryStaysFlatOverAHundredThousandCalls) {
  std::vector<std::string> environment;
#if defined(PALLAX_TEST_ADDRESS_SANITIZER)
  // Freed memory waits in a quarantine of up to 256 MB by default: it would look like growth.
  const char* options = std::getenv("ASAN_OPTIONS");
  environment.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") +
                        ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64");
#endif
  Command command(environment);
  FakeApplication application(command.bundle.socketPath(), echoQuery);
  ASSERT_TRUE(command.initialize());

  callInTurn(command, 1, 10000);
  long afterTenThousand = command.process.statusKB("VmRSS");
  callInTurn(command, 10001, 90000);
  long afterHundredThousand = command.process.statusKB("VmRSS");

  std::size_t answered = 0;
  for (std::int64_t id = 1; id <= 100000; ++id) {
    std::vector<Answer> got = command.answers.to(id);
    answered += got.size() == 1 && answers(got[0], id, "none");
  }
  EXPECT_EQ(answered, 100000u);
  // 90,000 more calls: a leak of 120 bytes a call or more goes past this bound.
  EXPECT_LT(afterHundredThousand, afterTenThousand + 10 * 1024)
      << "VmRSS " << afterTenThousand << " kB after 10,000 calls, " << afterHundredThousand
      << " kB after 100,000";
  EXPECT_EQ(command.finish(), 0);
}

}  // namespace
}  // namespace pallax::testing
