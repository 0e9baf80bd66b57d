#include "relay/relay_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "relay/agent_cancellation.h"
#include "support/fake_application.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

using namespace std::chrono_literals;
using TestPeer = testing::FakeApplication;

const AgentFailure kCancelled{"cancelled", "The request was cancelled."};
const AgentFailure kDisconnected{
    "app_disconnected",
    "Pallax disconnected. A navigation may have completed. Read the state before retrying."};
const AgentFailure kLaunchFailed{"app_launch_failed",
                                 "Pallax could not be opened from this command's bundle."};
const AgentFailure kStartTimeout{"app_start_timeout",
                                 "Pallax did not start. Open Pallax, then try again."};
const AgentFailure kPermissionPending{"permission_pending",
                                      "Answer the question in Pallax, then try again"};
const AgentFailure kNoAnswer{"test_no_answer", "The call did not end within 30 seconds."};

/// One call in flight: counts its completions and keeps the last outcome.
class Call {
 public:
  RelayConnection::Completion completion() {
    return [state = state_](Outcome<JsonView> outcome) {
      std::lock_guard lock(state->mutex);
      ++state->runs;
      // The value is lent for the call: kept as a value of its own.
      if (outcome) {
        state->outcome.emplace(outcome->toValue());
      } else {
        state->outcome.emplace(outcome.error());
      }
      state->ended.notify_all();
    };
  }
  /// The outcome, once the call has ended; kNoAnswer when it does not within 30 seconds.
  Outcome<AgentValue> wait() const {
    std::unique_lock lock(state_->mutex);
    if (!state_->ended.wait_for(lock, 30s, [&] { return state_->outcome.has_value(); })) {
      return kNoAnswer;
    }
    return *state_->outcome;
  }
  /// The failure the call ended with, or kNoAnswer.
  AgentFailure failure() const {
    Outcome<AgentValue> outcome = wait();
    return outcome ? AgentFailure{"test_succeeded", toJSON(*outcome, kRelayStyle)}
                   : outcome.error();
  }
  int runs() const {
    std::lock_guard lock(state_->mutex);
    return state_->runs;
  }

  RelayCall handle;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    int runs = 0;
    std::optional<Outcome<AgentValue>> outcome;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Standard error, sent to a file while the capture lives.
class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::string bytes;
    std::rewind(file_);
    for (int c; (c = std::fgetc(file_)) != EOF;) bytes.push_back(static_cast<char>(c));
    return bytes;
  }

 private:
  std::FILE* file_;
  int saved_;
};

AgentValue toolValue(std::string_view tool) {
  AgentValue value = AgentValue::emptyObject();
  value.set("tool", tool);
  return value;
}

AgentValue parse(const std::string& line) { return readJSON(line).value(); }

/// A relay for a bundle in a fresh directory, with short timings, the FakePlatform and a
/// scripted application listening on the bundle's socket path. The relay works on a loop that a
/// thread of the fixture's runs, as the command lends it one.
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
    work_.reset();
    looping_.join();
    relay_.reset();
    peer_.reset();
  }

  /// Runs `step` on the loop and waits for it.
  void onLoop(std::function<void()> step) {
    std::promise<void> done;
    asio::post(loop_, [&] {
      step();
      done.set_value();
    });
    done.get_future().wait();
  }

  static RelayTimings fast() {
    RelayTimings timings;
    timings.callTimeout = 30s;
    timings.startTimeout = 10s;
    timings.retryInterval = 10ms;
    return timings;
  }

  RelayConnection& relay(RelayTimings timings = fast()) {
    if (relay_) {
      onLoop([&] {
        relay_->stop();
        relay_.reset();
      });
    }
    relay_ = std::make_unique<RelayConnection>(endpoint_, platform_, loop_, timings);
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

  Call call(AgentTool tool = AgentTool::fetchMatches) {
    Call call;
    AgentCallArguments arguments = AgentInput{};
    if (takesTurnAddress(tool)) arguments = AgentTurnAddress{"M-1", 2, 3};
    call.handle = relay_->call(tool, arguments, call.completion());
    return call;
  }
  /// Makes calls until one is answered, a few at most: under a short call timeout one call may
  /// miss its deadline on a busy machine. Made first, it leaves the connection open and the
  /// hello written, so that a timed call after it has only its own line to write in time. The
  /// peer must answer tool requests.
  bool answersACall() {
    for (int tries = 0; tries < 5; ++tries) {
      if (call().wait().ok()) return true;
    }
    return false;
  }
  /// Waits until the peer has received the cancel line of `call`.
  bool peerGotCancelOf(const Call& call) {
    for (std::size_t seen = 0; peer_->waitForLines(seen + 1); ++seen) {
      const AgentValue line = parse(peer_->lines()[seen]);
      const AgentValue* cancelID = line.find("cancelID");
      if (cancelID && *cancelID == AgentValue(call.handle.id)) return true;
    }
    return false;
  }

  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread looping_{[this] { loop_.run(); }};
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
  EXPECT_EQ(call().failure(),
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
    bool answered = false;
    for (int tries = 0; tries < 100 && !answered; ++tries) answered = call().wait().ok();
    ASSERT_TRUE(answered);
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
  std::vector<Call> calls(kCalls);
  std::vector<std::thread> callers;
  for (std::size_t thread = 0; thread < 4; ++thread) {
    callers.emplace_back([&, thread] {
      for (std::size_t i = thread; i < kCalls; i += 4) calls[i] = call();
    });
  }
  for (std::thread& caller : callers) caller.join();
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
    Outcome<AgentValue> next = kNoAnswer;
    for (int tries = 0; tries < 100 && !next; ++tries) next = call().wait();
    EXPECT_TRUE(next.ok());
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
  ASSERT_TRUE(peer_->waitForLines(2));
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
  EXPECT_TRUE(peerGotCancelOf(held));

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
  ASSERT_TRUE(peer_->waitForLines(2));
  peer_->write(
      R"({"id":"session","failure":{"code":"session_refused","message":"Pallax refused this client."}})");
  EXPECT_EQ(waiting.failure(), refused);
  EXPECT_EQ(call().failure(), refused);
  EXPECT_EQ(peer_->requests().size(), 1u);  // the refused call was never written

  peer_->setScript(TestPeer::answerTools);
  peer_->dropConnections();
  Outcome<AgentValue> next = kNoAnswer;
  for (int tries = 0; tries < 100 && !next; ++tries) {
    next = call().wait();
    if (!next) {
      EXPECT_EQ(next.error(), refused);
    }
  }
  EXPECT_EQ(next.value(), toolValue("fetch_matches"));
  EXPECT_EQ(peer_->accepted(), 2);
}

TEST_F(RelayTest, TheApplicationQuittingFailsEveryPendingCall) {
  peer(TestPeer::silent);
  ready();
  std::vector<Call> calls{call(), call(), call()};
  ASSERT_TRUE(peer_->waitForLines(4));
  peer_->dropConnections();
  for (const Call& each : calls) EXPECT_EQ(each.failure(), kDisconnected);
}

TEST_F(RelayTest, AReplyCutOffByTheApplicationQuittingFailsTheCall) {
  peer(TestPeer::silent);
  ready();
  Call waiting = call();
  ASSERT_TRUE(peer_->waitForLines(2));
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
  ASSERT_TRUE(platform_.waitForLaunches(1));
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
  ASSERT_TRUE(platform_.waitForLaunches(1));
  Call second = call();
  ASSERT_TRUE(platform_.finishLaunch(0, 1));
  EXPECT_EQ(first.failure(), kLaunchFailed);
  EXPECT_EQ(second.failure(), kLaunchFailed);
  EXPECT_EQ(standardError.text(), "Pallax could not be opened from this command's bundle.\n");

  Call later = call();  // a new cycle opens the application again
  EXPECT_TRUE(platform_.waitForLaunches(2));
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
    EXPECT_EQ(standardError.text(), "Pallax could not be opened from this command's bundle.\n");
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
  ASSERT_TRUE(platform_.waitForLaunches(1));
  // An opener that hands the application over exits with 0; nothing listens all the same.
  ASSERT_TRUE(platform_.finishLaunch(0, 0));
  EXPECT_EQ(waiting.failure(), kStartTimeout);
  EXPECT_EQ(platform_.launches().size(), 1u);
  EXPECT_EQ(standardError.text(), "");
}

/// What a call hears while it waits for the application.
class Waits {
 public:
  RelayConnection::Waiting listener() {
    return [this](RelayWait wait) {
      std::lock_guard lock(mutex_);
      heard_.push_back(wait);
      changed_.notify_all();
    };
  }
  /// Waits until `count` were heard; gives those heard so far.
  std::vector<RelayWait> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return heard_.size() >= count; });
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RelayWait> heard_;
};

TEST_F(RelayTest, ACallThatWaitsForTheApplicationHearsSoUntilItIsWritten) {
  RelayTimings timings = fast();
  timings.waitReport = 100ms;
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
    Waits waits;
    Call waiting;
    waiting.handle =
        relay_->call(AgentTool::fetchState, AgentInput{}, waiting.completion(), waits.listener());
    // At once, then about every 100 ms while nothing listens.
    const std::vector<RelayWait> heard = waits.await(3);
    ASSERT_GE(heard.size(), 3u);
    for (RelayWait wait : heard) EXPECT_EQ(wait, c.heard);
    peer_->listen();
    EXPECT_TRUE(waiting.wait().ok());
    // Once written, the call hears nothing more.
    const std::size_t atAnswer = waits.await(0).size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waits.await(0).size(), atAnswer);
  }
  // A call cancelled while it waits hears nothing more.
  platform_.setRunning(std::vector<std::string>{executable_});
  peer(TestPeer::answerTools, false);
  ready(timings);
  Waits cancelledWaits;
  Call cancelled;
  cancelled.handle = relay_->call(AgentTool::fetchState, AgentInput{}, cancelled.completion(),
                                  cancelledWaits.listener());
  ASSERT_GE(cancelledWaits.await(1).size(), 1u);
  relay_->cancel(cancelled.handle);
  EXPECT_EQ(cancelled.failure(), kCancelled);
  const std::size_t atCancel = cancelledWaits.await(0).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cancelledWaits.await(0).size(), atCancel);
  peer_->listen();
  ASSERT_TRUE(answersACall());  // the connection is open for the next call

  // A call that the application takes at once never waits, and hears nothing.
  Waits waits;
  Call atOnce;
  atOnce.handle =
      relay_->call(AgentTool::fetchState, AgentInput{}, atOnce.completion(), waits.listener());
  EXPECT_TRUE(atOnce.wait().ok());
  EXPECT_TRUE(waits.await(0).empty());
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
  Call atOnce = call();  // cancelled before its admission runs
  relay_->cancel(atOnce.handle);
  EXPECT_EQ(atOnce.failure(), kCancelled);

  Call waiting = call();  // cancelled while the cycle waits for the socket
  ASSERT_TRUE(platform_.waitForRunningQueries(1));
  std::this_thread::sleep_for(20ms);  // admitted by now, in all likelihood; cancelled either way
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
  ASSERT_TRUE(peer_->waitForLines(2));
  relay_->cancel(waiting.handle);
  EXPECT_EQ(waiting.failure(), kCancelled);
  ASSERT_TRUE(peer_->waitForLines(3));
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

TEST_F(RelayTest, ADeadlineAfterTheLineIsWrittenSendsACancelLineAndALateReplyIsDropped) {
  peer();
  RelayTimings timings = fast();
  timings.callTimeout = 1s;
  ready(timings);
  ASSERT_TRUE(answersACall());
  peer_->setScript(TestPeer::silent);
  Call late = call();
  EXPECT_EQ(late.failure(), kPermissionPending);
  ASSERT_TRUE(peerGotCancelOf(late));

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
  std::this_thread::sleep_for(300ms);  // the second deadline comes that much later
  Call waiting = call();
  EXPECT_EQ(answered.wait().value(), AgentValue("in time"));
  EXPECT_EQ(waiting.failure(), kPermissionPending);
  EXPECT_EQ(answered.runs(), 1);
}

TEST_F(RelayTest, StopCancelsEveryPendingCallAndEveryLaterOne) {
  peer(TestPeer::silent);
  ready();
  std::vector<Call> calls{call(), call()};
  ASSERT_TRUE(peer_->waitForLines(3));
  relay_->stop();
  for (const Call& each : calls) EXPECT_EQ(each.failure(), kCancelled);
  EXPECT_TRUE(peer_->waitForHangUps(1));
  EXPECT_EQ(call().failure(), kCancelled);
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

  constexpr int kThreads = 4;
  constexpr int kCallsEach = 250;
  std::vector<std::vector<Call>> calls(kThreads);
  std::atomic<bool> calling{true};
  std::thread killer([&] {
    std::mt19937 random(11);
    while (calling) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      peer_->dropConnections();
    }
  });
  std::vector<std::thread> callers;
  for (int thread = 0; thread < kThreads; ++thread) {
    callers.emplace_back([&, thread] {
      std::mt19937 random(static_cast<unsigned>(thread));
      for (int i = 0; i < kCallsEach; ++i) {
        calls[thread].push_back(call());
        if (random() % 3 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
          relay_->cancel(calls[thread].back().handle);
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (const auto& batch : calls) {
    for (const Call& each : batch) {
      Outcome<AgentValue> outcome = each.wait();
      if (!outcome) {
        EXPECT_TRUE(outcome.error() == kCancelled || outcome.error() == kDisconnected)
            << outcome.error().code;
      }
    }
  }
  calling = false;
  killer.join();
  std::this_thread::sleep_for(50ms);  // room for a second completion, were there one
  for (const auto& batch : calls) {
    for (const Call& each : batch) EXPECT_EQ(each.runs(), 1);
  }
}

}  // namespace
}  // namespace pallax
