#include "relay/relay_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "relay/launch.h"
#include "support/fake_application.h"
#include "support/fake_platform.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "support/wire_values.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {

/// A failure as gtest shows it: its code and message.
void PrintTo(const AgentFailure& failure, std::ostream* out) {
  *out << failure.code << ": " << failure.message;
}

namespace {

using namespace std::chrono_literals;
using TestPeer = testing::FakeApplication;
using testing::StderrCapture;

const AgentFailure kCancelled{"cancelled", "The request was cancelled."};
const AgentFailure kDisconnected{
    "app_disconnected",
    "Pallax disconnected. A navigation may have completed. Read the state before retrying."};
const AgentFailure kLaunchFailed = launchFailure();
const AgentFailure kStartTimeout{"app_start_timeout",
                                 "Pallax did not start. Open Pallax, then try again."};
const AgentFailure kPermissionPending{"permission_pending",
                                      "Answer the question in Pallax, then try again"};
const AgentFailure kNoAnswer{"test_no_answer", "The call did not end within 30 seconds."};

/// The relay's loop, run by the test's own thread as the command runs it: every relay operation
/// is called on this thread, and waiting for an outcome means running the loop until it comes.
class Loop {
 public:
  asio::io_context& context() { return context_; }
  /// Runs the loop until `done` holds; false when it does not within `patience`.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds patience = TestPeer::kPatience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      context_.run_one_for(5ms);
    }
    return true;
  }
  /// Runs the loop for `duration`, whatever happens meanwhile.
  void runFor(std::chrono::nanoseconds duration) { context_.run_for(duration); }
  /// Runs what is ready to run, and returns.
  void runReady() { context_.poll(); }

 private:
  asio::io_context context_{1};
  /// The loop waits for work even while the relay has none, as the command's does.
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
};

/// One call in flight: counts its completions and keeps the last outcome.
class Call {
 public:
  explicit Call(Loop& loop) : loop_(&loop) {}

  RelayConnection::Completion completion() {
    return [state = state_](Outcome<JsonView> outcome) {
      ++state->runs;
      // The value is lent for the call: kept as a value of its own.
      if (outcome) {
        state->outcome.emplace(valueOf(*outcome));
      } else {
        state->outcome.emplace(outcome.error());
      }
    };
  }
  /// Whether the call has ended, without running the loop.
  bool ended() const { return state_->outcome.has_value(); }
  /// The outcome, once the loop has run until the call ended; kNoAnswer when it does not
  /// within 30 seconds.
  Outcome<AgentValue> wait() const {
    if (!loop_->runUntil([&] { return ended(); })) return kNoAnswer;
    return *state_->outcome;
  }
  /// The failure the call ended with, or kNoAnswer.
  AgentFailure failure() const {
    Outcome<AgentValue> outcome = wait();
    return outcome ? AgentFailure{"test_succeeded", toJSON(*outcome, kRelayStyle)}
                   : outcome.error();
  }
  int runs() const { return state_->runs; }

  RelayCall handle;

 private:
  struct State {
    int runs = 0;
    std::optional<Outcome<AgentValue>> outcome;
  };
  Loop* loop_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

AgentValue toolValue(std::string_view tool) {
  AgentValue value = AgentValue::emptyObject();
  value.set("tool", tool);
  return value;
}

AgentValue parse(const std::string& line) { return readJSON(line).value(); }

/// Whether `line` is the cancel line of `call`.
bool isCancelOf(const std::string& line, const Call& call) {
  const AgentValue request = parse(line);
  const AgentValue* cancelID = request.find("cancelID");
  return cancelID && *cancelID == AgentValue(call.handle.id);
}

/// What the relay writes to standard error when the application cannot be opened.
std::string launchFailureReport() { return kLaunchFailed.message + "\n"; }

/// A relay for a bundle in a fresh directory, with short timings, the FakePlatform and a
/// scripted application listening on the bundle's socket path. The relay lives on a loop that
/// the test's thread runs, as the command's thread runs it; only the application has a thread
/// of its own.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    endpoint_ =
        AgentEndpoint::make(directory_ / "Pallax.app", directory_.path(), platform_).value();
    executable_ = resolvePath(endpoint_.bundlePath + "/Contents/MacOS/Pallax");
  }
  ~RelayTest() override {
    // Stopped as the command stops it: the loop runs what stopping left, then the relay goes.
    if (relay_) relay_->stop();
    loop_.runReady();
    relay_.reset();
    peer_.reset();
  }

  static RelayTimings fast() {
    RelayTimings timings;
    timings.callTimeout = 30s;
    timings.startTimeout = 10s;
    timings.retryInterval = 10ms;
    return timings;
  }

  RelayConnection& relay(RelayTimings timings = fast()) {
    if (relay_) relay_->stop();
    relay_ = std::make_unique<RelayConnection>(endpoint_, platform_, loop_.context(), timings);
    return *relay_;
  }
  /// A relay whose client has introduced itself.
  RelayConnection& ready(RelayTimings timings = fast()) {
    relay(timings).setClient(AgentClientInfo{"tester", "Tester"});
    return *relay_;
  }
  TestPeer& peer(TestPeer::Script script = TestPeer::answerTools, bool listening = true) {
    peer_ = std::make_unique<TestPeer>(endpoint_.socketPath, std::move(script), listening);
    return *peer_;
  }
  /// The process list shows this bundle's application: nothing is opened.
  void applicationRuns() { platform_.setRunning(std::vector<std::string>{executable_}); }

  Call call(AgentTool tool = AgentTool::fetchMatches, RelayConnection::Waiting waiting = nullptr) {
    Call call(loop_);
    AgentCallArguments arguments = AgentInput{};
    if (takesTurnAddress(tool)) arguments = AgentTurnAddress{"M-1", 2, 3};
    call.handle = relay_->call(tool, arguments, call.completion(), std::move(waiting));
    return call;
  }
  /// Makes calls until one is answered, `tries` at most, the loop running a little after each
  /// that fails (a hang-up it has not read yet fails calls): the last outcome, and in `failures`
  /// those before it. The peer must answer tool requests.
  Outcome<AgentValue> callUntilAnswered(int tries, std::vector<AgentFailure>* failures = nullptr) {
    Outcome<AgentValue> outcome = kNoAnswer;
    for (int made = 0; made < tries; ++made) {
      outcome = call().wait();
      if (outcome) break;
      if (failures) failures->push_back(outcome.error());
      loop_.runFor(1ms);
    }
    return outcome;
  }
  /// Makes calls until one is answered, a few at most: under a short call timeout one call may
  /// miss its deadline on a busy machine. Made first, it leaves the connection open and the
  /// hello written, so that a timed call after it has only its own line to write in time.
  bool answersACall() { return callUntilAnswered(5).ok(); }
  /// Runs the loop until the peer has received `count` lines in all.
  bool peerGets(std::size_t count) {
    return loop_.runUntil([&] { return peer_->waitForLines(count, 0ms); });
  }
  /// Runs the loop until the peer has received the cancel line of `call`.
  bool peerGetsCancelOf(const Call& call) {
    return loop_.runUntil([&] {
      const std::vector<std::string> lines = peer_->lines();
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& line) { return isCancelOf(line, call); });
    });
  }

  Loop loop_;
  testing::TempDir directory_;
  AgentEndpoint endpoint_;
  std::string executable_;
  FakePlatform platform_;
  std::unique_ptr<TestPeer> peer_;
  std::unique_ptr<RelayConnection> relay_;
};

TEST_F(RelayTest, RefusesCallsUntilTheClientIsKnown) {
  peer();
  relay();
  Call refused = call();
  ASSERT_TRUE(refused.ended());  // before call() returns
  EXPECT_EQ(refused.failure(),
            (AgentFailure{"not_initialized", "Initialize the MCP connection first."}));
  EXPECT_EQ(peer_->accepted(), 0);
  EXPECT_EQ(platform_.runningQueries(), 0u);
}

TEST_F(RelayTest, SaysHelloOnceThenWritesEachRequestOnTheSameConnection) {
  peer();
  ready();
  std::uint64_t before = uptimeNanoseconds();
  Call first = call(AgentTool::fetchMatches);
  EXPECT_EQ(first.wait().value(), toolValue("fetch_matches"));
  std::uint64_t after = uptimeNanoseconds();
  Call second = call(AgentTool::navigateTurn);
  EXPECT_EQ(second.wait().value(), toolValue("navigate_turn"));

  std::vector<std::string> lines = peer_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(parse(lines[0]),
            parse(R"({"id":"session","hello":{"name":"tester","title":"Tester"}})"));

  AgentValue request = parse(lines[1]);
  EXPECT_TRUE(std::regex_match(first.handle.id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-"
                                                           "[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
  EXPECT_EQ(*request.find("id"), AgentValue(first.handle.id));
  EXPECT_EQ(*request.find("tool"), AgentValue("fetch_matches"));
  EXPECT_EQ(*request.find("input"), AgentValue::emptyObject());
  std::int64_t deadline = request.find("deadline")->asInteger().value();
  EXPECT_GE(deadline, static_cast<std::int64_t>(before + 30'000'000'000));
  EXPECT_LE(deadline, static_cast<std::int64_t>(after + 30'000'000'000));
  EXPECT_EQ(request.asObject()->size(), 4u);

  AgentValue turnRequest = parse(lines[2]);
  EXPECT_EQ(*turnRequest.find("turn"), parse(R"({"matchID":"M-1","gameID":2,"turnID":3})"));
  EXPECT_EQ(turnRequest.find("input"), nullptr);
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, AClientNamedLaterIsTheOneTheNextConnectionIntroduces) {
  peer();
  ready();
  EXPECT_TRUE(call().wait().ok());
  const struct {
    AgentClientInfo client;
    const char* hello;
  } cases[] = {{{"other", std::nullopt}, R"({"id":"session","hello":{"name":"other"}})"},
               {{}, R"({"id":"session","hello":{}})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    relay_->setClient(c.client);
    peer_->dropConnections();  // the application quits: the next call connects anew
    ASSERT_TRUE(callUntilAnswered(100).ok());
    std::string hello;
    for (const std::string& line : peer_->lines()) {
      if (TestPeer::idOf(line) == "session") hello = line;
    }
    EXPECT_EQ(toJSON(parse(hello), kRelayStyle), toJSON(parse(c.hello), kRelayStyle));
  }
}

TEST_F(RelayTest, MatchesRepliesToCallsInAnyOrder) {
  constexpr std::size_t kCalls = 200;
  // Holds every request until all have come, then answers them last first with their own id.
  std::vector<std::string> held;
  peer([&held](const std::string& line) {
    if (!TestPeer::isToolRequest(line)) return std::vector<std::string>{};
    held.push_back(TestPeer::idOf(line));
    if (held.size() < kCalls) return std::vector<std::string>{};
    std::vector<std::string> replies;
    for (auto id = held.rbegin(); id != held.rend(); ++id) {
      replies.push_back(TestPeer::valueReply(*id, AgentValue(*id)));
    }
    return replies;
  });
  ready();
  std::vector<Call> calls;
  for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(call());
  for (const Call& each : calls) {
    EXPECT_EQ(each.wait().value(), AgentValue(each.handle.id));
    EXPECT_EQ(each.runs(), 1);
  }
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, RepliesThatCannotBeUsedCloseTheConnection) {
  struct Case {
    const char* name;
    const char* reply;  // with ID standing for the request's id
    AgentFailure failure;
    int connections;  // after one more call
  };
  const Case cases[] = {
      {"failure beside a value",
       R"({"id":"ID","value":0,"failure":{"code":"x","message":"X."}})",
       {"x", "X."},
       1},
      {"not JSON", "not json", kDisconnected, 2},
      {"empty line", "", kDisconnected, 2},
      {"null value", R"({"id":"ID","value":null})", kDisconnected, 2},
      {"failure without message", R"({"id":"ID","failure":{"code":"x"}})", kDisconnected, 2},
      {"no id", R"({"value":1})", kDisconnected, 2},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::string reply = each.reply;
    peer([reply](const std::string& line) {
      if (!TestPeer::isToolRequest(line)) return std::vector<std::string>{};
      return std::vector<std::string>{
          std::regex_replace(reply, std::regex("ID"), TestPeer::idOf(line))};
    });
    ready();
    EXPECT_EQ(call().failure(), each.failure);
    peer_->setScript(TestPeer::answerTools);
    // The next call is served, on a new connection with a new hello when the old one closed.
    EXPECT_TRUE(callUntilAnswered(100).ok());
    EXPECT_EQ(peer_->accepted(), each.connections);
    EXPECT_EQ(peer_->lines().size() - peer_->requests().size(),
              static_cast<std::size_t>(each.connections));  // one hello for each
    relay_.reset();
    peer_.reset();
  }
}

TEST_F(RelayTest, AReplyForNoPendingCallIsIgnored) {
  peer(TestPeer::silent);
  ready();
  Call waiting = call();
  ASSERT_TRUE(peerGets(2));
  peer_->write(TestPeer::valueReply("00000000-0000-4000-8000-000000000000", AgentValue("stray")));
  peer_->write(R"({"id":"session","value":1})");
  peer_->write(TestPeer::valueReply(waiting.handle.id, AgentValue("mine")));
  EXPECT_EQ(waiting.wait().value(), AgentValue("mine"));
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, HeldRepliesWaitInTheSocketWhileDeadlinesStillEndCalls) {
  peer();  // answers at once
  RelayTimings timings = fast();
  timings.callTimeout = 1s;
  ready(timings);
  ASSERT_TRUE(answersACall());
  relay_->holdReplies(true);
  Call held = call();
  // The answer stays unread in the socket, so the call ends at its deadline, and the
  // application, which was sent the request, gets its cancel line.
  EXPECT_EQ(held.failure(), kPermissionPending);
  EXPECT_TRUE(peerGetsCancelOf(held));

  relay_->holdReplies(false);
  Call next = call(AgentTool::fetchState);
  EXPECT_EQ(next.wait().value(), toolValue("fetch_state"));
  EXPECT_EQ(held.runs(), 1);
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, ASessionFailureFailsEveryCallUntilTheApplicationHangsUp) {
  const AgentFailure refused{"session_refused", "Pallax refused this client."};
  peer(TestPeer::silent);
  ready();
  Call waiting = call();
  ASSERT_TRUE(peerGets(2));
  peer_->write(
      R"({"id":"session","failure":{"code":"session_refused","message":"Pallax refused this client."}})");
  EXPECT_EQ(waiting.failure(), refused);
  Call refusedToo = call();
  ASSERT_TRUE(refusedToo.ended());  // before call() returns
  EXPECT_EQ(refusedToo.failure(), refused);
  EXPECT_EQ(peer_->requests().size(), 1u);  // the refused call was never written

  peer_->setScript(TestPeer::answerTools);
  peer_->dropConnections();
  std::vector<AgentFailure> failures;
  Outcome<AgentValue> next = callUntilAnswered(100, &failures);
  for (const AgentFailure& failure : failures) EXPECT_EQ(failure, refused);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), toolValue("fetch_matches"));
  EXPECT_EQ(peer_->accepted(), 2);
}

TEST_F(RelayTest, TheApplicationQuittingFailsEveryPendingCall) {
  peer(TestPeer::silent);
  ready();
  std::vector<Call> calls{call(), call(), call()};
  ASSERT_TRUE(peerGets(4));
  peer_->dropConnections();
  for (const Call& each : calls) EXPECT_EQ(each.failure(), kDisconnected);
}

TEST_F(RelayTest, AReplyCutOffByTheApplicationQuittingFailsTheCall) {
  peer(TestPeer::silent);
  ready();
  Call waiting = call();
  ASSERT_TRUE(peerGets(2));
  // A whole reply but for its newline: a line that never ends is no reply.
  peer_->writeUnended(TestPeer::valueReply(waiting.handle.id, AgentValue("cut off")));
  peer_->dropConnections();
  EXPECT_EQ(waiting.failure(), kDisconnected);
}

TEST_F(RelayTest, CarriesAnEightMegabyteValueIntact) {
  std::string text(8 << 20, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = "ab/\\\"c\xC3\xA9\n"[i % 9];
  const AgentValue big(text);
  peer([&big](const std::string& line) {
    if (!TestPeer::isToolRequest(line)) return std::vector<std::string>{};
    return std::vector<std::string>{TestPeer::valueReply(TestPeer::idOf(line), big)};
  });
  ready();
  EXPECT_EQ(call().wait().value(), big);
  EXPECT_EQ(call().wait().value(), big);
}

TEST_F(RelayTest, ARunningApplicationThatNeverListensTimesTheCycleOut) {
  applicationRuns();
  RelayTimings timings = fast();
  timings.startTimeout = 300ms;
  ready(timings);
  EXPECT_EQ(call().failure(), kStartTimeout);
  EXPECT_EQ(call().failure(), kStartTimeout);  // a new cycle, asking again
  EXPECT_EQ(platform_.runningQueries(), 2u);
  EXPECT_TRUE(platform_.launches().empty());
}

TEST_F(RelayTest, OpensTheApplicationOnceForEveryCallOfTheCycle) {
  peer(TestPeer::answerTools, false);
  ready();
  Call first = call();
  ASSERT_TRUE(loop_.runUntil([&] { return platform_.launches().size() == 1; }));
  Call second = call(AgentTool::fetchState);
  Call third = call(AgentTool::fetchSetup);
  peer_->listen();
  EXPECT_EQ(first.wait().value(), toolValue("fetch_matches"));
  EXPECT_EQ(second.wait().value(), toolValue("fetch_state"));
  EXPECT_EQ(third.wait().value(), toolValue("fetch_setup"));
  EXPECT_EQ(platform_.launches(), std::vector<std::string>{executable_});
  EXPECT_EQ(platform_.runningQueries(), 1u);
  EXPECT_EQ(peer_->accepted(), 1);
  EXPECT_EQ(TestPeer::idOf(peer_->lines()[0]), "session");
}

TEST_F(RelayTest, AFailedLaunchFailsEveryWaitingCallAndSaysSoOnStandardError) {
  ready();
  StderrCapture standardError;
  Call first = call();
  ASSERT_TRUE(loop_.runUntil([&] { return platform_.launches().size() == 1; }));
  Call second = call();
  ASSERT_TRUE(platform_.finishLaunch(0, 1));
  EXPECT_EQ(first.failure(), kLaunchFailed);
  EXPECT_EQ(second.failure(), kLaunchFailed);
  EXPECT_EQ(standardError.text(), launchFailureReport());

  Call later = call();  // a new cycle opens the application again
  EXPECT_TRUE(loop_.runUntil([&] { return platform_.launches().size() == 2; }));
  relay_->cancel(later.handle);
  EXPECT_EQ(later.failure(), kCancelled);
}

TEST_F(RelayTest, ABundleThatCannotBeCheckedOrOpenedFailsTheCycle) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&, const std::string& bundle)> arrange;
  };
  const Case cases[] = {
      {"no executable named",
       [](FakePlatform& platform, const std::string& bundle) {
         platform.setBundleExecutable(bundle, std::nullopt);
       }},
      {"no process list",
       [](FakePlatform& platform, const std::string&) { platform.setRunning(std::nullopt); }},
      {"cannot start", [](FakePlatform& platform,
                          const std::string&) { platform.setLaunchError(SystemError{ENOENT}); }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    each.arrange(platform_, endpoint_.bundlePath);
    ready();
    StderrCapture standardError;
    EXPECT_EQ(call().failure(), kLaunchFailed);
    EXPECT_EQ(standardError.text(), launchFailureReport());
    relay_.reset();
    platform_.setBundleExecutable(endpoint_.bundlePath,
                                  endpoint_.bundlePath + "/Contents/MacOS/Pallax");
    platform_.setRunning(std::vector<std::string>{});
    platform_.setLaunchError(std::nullopt);
  }
}

TEST_F(RelayTest, ALaunchThatExitsWellWithoutListeningEndsAtTheStartTimeout) {
  RelayTimings timings = fast();
  timings.startTimeout = 1s;
  ready(timings);
  StderrCapture standardError;
  Call waiting = call();
  ASSERT_TRUE(loop_.runUntil([&] { return platform_.launches().size() == 1; }));
  // An opener that hands the application over exits with 0; nothing listens all the same.
  ASSERT_TRUE(platform_.finishLaunch(0, 0));
  EXPECT_EQ(waiting.failure(), kStartTimeout);
  EXPECT_EQ(platform_.launches().size(), 1u);
  EXPECT_EQ(standardError.text(), "");
}

TEST_F(RelayTest, ACallThatWaitsForTheApplicationHearsSoUntilItIsWritten) {
  RelayTimings timings = fast();
  timings.waitReport = 100ms;
  // What a call heard, once the loop has run until it heard `count` at least.
  const auto heard = [this](const std::vector<RelayWait>& waits, std::size_t count) {
    loop_.runUntil([&] { return waits.size() >= count; });
    return waits;
  };
  const struct {
    const char* name;
    bool running;  ///< the application runs already, but does not listen yet
    RelayWait heard;
  } cases[] = {{"opened", false, RelayWait::opening}, {"running", true, RelayWait::connecting}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform_.setRunning(c.running ? std::vector<std::string>{executable_}
                                   : std::vector<std::string>{});
    peer(TestPeer::answerTools, false);
    ready(timings);
    std::vector<RelayWait> waits;
    Call waiting = call(AgentTool::fetchState, [&waits](RelayWait wait) { waits.push_back(wait); });
    // At once, then about every 100 ms while nothing listens.
    const std::vector<RelayWait> early = heard(waits, 3);
    ASSERT_GE(early.size(), 3u);
    for (RelayWait wait : early) EXPECT_EQ(wait, c.heard);
    peer_->listen();
    EXPECT_TRUE(waiting.wait().ok());
    // Once written, the call hears nothing more.
    const std::size_t atAnswer = waits.size();
    loop_.runFor(300ms);
    EXPECT_EQ(waits.size(), atAnswer);
  }
  // A call cancelled while it waits hears nothing more.
  platform_.setRunning(std::vector<std::string>{executable_});
  peer(TestPeer::answerTools, false);
  ready(timings);
  std::vector<RelayWait> cancelledWaits;
  Call cancelled = call(AgentTool::fetchState,
                        [&cancelledWaits](RelayWait wait) { cancelledWaits.push_back(wait); });
  ASSERT_GE(heard(cancelledWaits, 1).size(), 1u);
  relay_->cancel(cancelled.handle);
  EXPECT_EQ(cancelled.failure(), kCancelled);
  const std::size_t atCancel = cancelledWaits.size();
  loop_.runFor(300ms);
  EXPECT_EQ(cancelledWaits.size(), atCancel);
  peer_->listen();
  ASSERT_TRUE(answersACall());  // the connection is open for the next call

  // A call that the application takes at once never waits, and hears nothing.
  std::vector<RelayWait> waits;
  Call atOnce = call(AgentTool::fetchState, [&waits](RelayWait wait) { waits.push_back(wait); });
  EXPECT_TRUE(atOnce.wait().ok());
  EXPECT_TRUE(waits.empty());
}

TEST_F(RelayTest, ALaunchThatFailsAfterTheConnectionChangesNothing) {
  peer(TestPeer::answerTools, false);
  platform_.setLaunchHook([this](std::size_t) { peer_->listen(); });
  ready();
  EXPECT_TRUE(call().wait().ok());
  StderrCapture standardError;
  ASSERT_TRUE(platform_.finishLaunch(0, 1));
  EXPECT_TRUE(call().wait().ok());
  EXPECT_EQ(standardError.text(), "");
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, ACallCancelledBeforeItIsWrittenIsNeverMentioned) {
  applicationRuns();
  peer(TestPeer::answerTools, false);
  ready();
  Call waiting = call();  // cancelled while the cycle waits for the socket
  loop_.runFor(20ms);     // a try or two
  ASSERT_EQ(platform_.runningQueries(), 1u);
  relay_->cancel(waiting.handle);
  EXPECT_EQ(waiting.failure(), kCancelled);

  peer_->listen();
  Call served = call();
  EXPECT_TRUE(served.wait().ok());
  std::vector<std::string> lines = peer_->lines();
  ASSERT_EQ(lines.size(), 2u);  // the hello and the served call: no cancel line
  EXPECT_EQ(TestPeer::idOf(lines[1]), served.handle.id);
}

TEST_F(RelayTest, ACallCancelledAfterItIsWrittenSendsACancelLine) {
  peer(TestPeer::silent);
  ready();
  Call waiting = call();
  ASSERT_TRUE(peerGets(2));
  relay_->cancel(waiting.handle);
  EXPECT_EQ(waiting.failure(), kCancelled);
  ASSERT_TRUE(peerGets(3));
  AgentValue cancel = parse(peer_->lines()[2]);
  EXPECT_EQ(*cancel.find("cancelID"), AgentValue(waiting.handle.id));
  EXPECT_NE(*cancel.find("id"), AgentValue(waiting.handle.id));
  EXPECT_EQ(cancel.find("id")->asString()->size(), 36u);
  EXPECT_EQ(cancel.asObject()->size(), 2u);
  relay_->cancel(waiting.handle);  // a second cancel finds nothing to do
  EXPECT_EQ(waiting.runs(), 1);
}

TEST_F(RelayTest, ADeadlineBeforeTheLineIsWrittenEndsTheCallQuietly) {
  applicationRuns();
  peer(TestPeer::answerTools, false);
  RelayTimings timings = fast();
  timings.callTimeout = 1s;  // the served call's connection, hello and answer take place in it
  ready(timings);
  EXPECT_EQ(call().failure(), kPermissionPending);
  peer_->listen();
  Call served = call();
  EXPECT_TRUE(served.wait().ok());
  EXPECT_EQ(peer_->lines().size(), 2u);  // the hello and the served call
}

TEST_F(RelayTest, ADeadlinePassedWhenTheConnectionOpensEndsTheCallUnwritten) {
  applicationRuns();
  peer(TestPeer::answerTools, false);
  RelayTimings timings = fast();
  timings.callTimeout = 300ms;  // long beside the retry interval
  ready(timings);
  Call late = call();
  // The application starts listening while the loop does not run, until the call's deadline has
  // passed: the retry timer, due long before the deadline timer, runs first and connects, and
  // the call is met with its deadline passed before its line is written.
  peer_->listen();
  std::this_thread::sleep_for(timings.callTimeout + 100ms);
  EXPECT_EQ(late.failure(), kCancelled);
  // Whatever was written before an answered call has reached the application by its answer:
  // neither the late call's request nor a cancel line for it.
  ASSERT_TRUE(answersACall());
  for (const std::string& line : peer_->lines()) {
    EXPECT_NE(TestPeer::idOf(line), late.handle.id);
    EXPECT_FALSE(isCancelOf(line, late)) << line;
  }
}

TEST_F(RelayTest, ADeadlineAfterTheLineIsWrittenSendsACancelLineAndALateReplyIsDropped) {
  peer();
  RelayTimings timings = fast();
  timings.callTimeout = 1s;
  ready(timings);
  ASSERT_TRUE(answersACall());
  peer_->setScript(TestPeer::silent);
  Call late = call();
  EXPECT_EQ(late.failure(), kPermissionPending);
  ASSERT_TRUE(peerGetsCancelOf(late));

  peer_->write(TestPeer::valueReply(late.handle.id, AgentValue("too late")));
  peer_->setScript(TestPeer::answerTools);
  EXPECT_TRUE(answersACall());
  EXPECT_EQ(late.runs(), 1);
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, EachCallEndsAtItsOwnDeadlineWhicheverCallsEndedBeforeIt) {
  peer();
  RelayTimings timings = fast();
  timings.callTimeout = 2s;
  ready(timings);
  ASSERT_TRUE(answersACall());
  // The first request is answered when the second comes, which leaves the deadline timer set
  // for the first call's deadline, passed with nothing to end.
  peer_->setScript([first = std::string()](const std::string& line) mutable {
    if (!TestPeer::isToolRequest(line)) return std::vector<std::string>{};
    if (first.empty()) {
      first = TestPeer::idOf(line);
      return std::vector<std::string>{};
    }
    return std::vector<std::string>{TestPeer::valueReply(first, AgentValue("in time"))};
  });
  Call answered = call();
  loop_.runFor(300ms);  // the second deadline comes that much later
  Call waiting = call();
  EXPECT_EQ(answered.wait().value(), AgentValue("in time"));
  EXPECT_EQ(waiting.failure(), kPermissionPending);
  EXPECT_EQ(answered.runs(), 1);
}

TEST_F(RelayTest, StopCancelsEveryPendingCallAndEveryLaterOne) {
  peer(TestPeer::silent);
  ready();
  std::vector<Call> calls{call(), call()};
  ASSERT_TRUE(peerGets(3));
  relay_->stop();
  for (const Call& each : calls) EXPECT_EQ(each.failure(), kCancelled);
  EXPECT_TRUE(loop_.runUntil([&] { return peer_->waitForHangUps(1, 0ms); }));
  Call later = call();
  ASSERT_TRUE(later.ended());  // before call() returns
  EXPECT_EQ(later.failure(), kCancelled);
  EXPECT_EQ(peer_->lines().size(), 3u);  // no cancel line
  EXPECT_EQ(peer_->accepted(), 1);
}

TEST_F(RelayTest, EveryCallEndsExactlyOnceWhileTheApplicationComesAndGoes) {
  applicationRuns();
  std::mt19937 peerRandom(7);
  peer([&peerRandom](const std::string& line) {
    if (peerRandom() % 4 == 0) return std::vector<std::string>{};  // left waiting
    return TestPeer::answerTools(line);
  });
  ready();

  std::atomic<bool> calling{true};
  std::thread killer([&] {
    std::mt19937 random(11);
    while (calling) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      peer_->dropConnections();
    }
  });
  // Calls made between turns of the loop, as a client's requests come; a third of the time one
  // of the last few is cancelled, pending, waiting for a connection or ended already.
  constexpr int kCalls = 1000;
  std::vector<Call> calls;
  std::mt19937 random(3);
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(call());
    loop_.runFor(std::chrono::microseconds(random() % 300));
    if (random() % 3 == 0) {
      std::size_t back = random() % std::min<std::size_t>(calls.size(), 8);
      relay_->cancel(calls[calls.size() - 1 - back].handle);
    }
  }
  for (const Call& each : calls) {
    Outcome<AgentValue> outcome = each.wait();
    if (!outcome) {
      EXPECT_TRUE(outcome.error() == kCancelled || outcome.error() == kDisconnected)
          << outcome.error().code;
    }
  }
  calling = false;
  killer.join();
  loop_.runFor(50ms);  // room for a second completion, were there one
  for (const Call& each : calls) EXPECT_EQ(each.runs(), 1);
}

}  // namespace
}  // namespace pallax
