#include "relay/relay_connection.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "relay/agent_socket.h"
#include "relay/launch.h"
#include "relay/request_id.h"

namespace pallax {
namespace {

AgentFailure notInitializedFailure() {
  return {"not_initialized", "Initialize the MCP connection first."};
}
AgentFailure startTimeoutFailure() {
  return {"app_start_timeout", "Pallax did not start. Open Pallax, then try again."};
}
AgentFailure disconnectedFailure() {
  return {"app_disconnected",
          "Pallax disconnected. A navigation may have completed. Read the state before retrying."};
}
AgentFailure permissionPendingFailure() {
  return {"permission_pending", "Answer the question in Pallax, then try again"};
}

std::uint64_t after(std::chrono::nanoseconds interval) {
  return uptimeNanoseconds() + static_cast<std::uint64_t>(interval.count());
}

/// An attempt cycle or a connection: a number never given twice by one relay; 0 is none.
using Generation = std::uint64_t;

/// Hashes strings and the views of a reply's id alike, so that a reply finds its call without
/// a string of its own.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>()(id); }
};

}  // namespace

AgentFailure cancelledFailure() { return {"cancelled", "The request was cancelled."}; }

/// All relay state, touched only on the loop. What waits on the loop for the relay (timers,
/// the socket's callbacks, a launched process's end) holds it weakly, and finds it gone once the
/// relay has gone.
struct RelayConnection::Impl : std::enable_shared_from_this<Impl> {
  /// A call awaiting its reply. Its request line is written when the call is made, and
  /// leaves the entry when it is sent: a call is sent once at most.
  struct Pending {
    std::string line;
    std::uint64_t deadline = 0;  ///< on uptimeNanoseconds()'s clock
    Completion completion;
    Waiting waiting;
    bool sent = false;
  };

  Impl(AgentEndpoint endpoint, Platform& platform, asio::io_context& loop, RelayTimings timings)
      : loop_(loop),
        endpoint_(std::move(endpoint)),
        platform_(platform),
        timings_(timings),
        retryTimer_(loop),
        deadlineTimer_(loop) {}

  void enqueue(std::string id, Pending call);
  /// Tells every call that waits for the connection why, and when to tell them again.
  void reportWait(std::uint64_t now);
  /// Tells `call` why it waits, through a copy of its callback, which may end the call.
  void tellWaiting(const Pending& call) {
    if (call.waiting) Waiting(call.waiting)(wait_);
  }
  void connectIfNeeded();
  /// The attempt cycle is over: connected, failed or stopped.
  void endCycle();
  void attemptConnection(Generation attempt, std::uint64_t deadline, bool mayLaunch);
  void connected(int descriptor);
  void sendHello();
  /// Sends the pending call `id`, unless its deadline has passed at `now`.
  void transmit(const std::string& id, Pending& entry, std::uint64_t now);
  void transmitAll();
  void cancelPending(const std::string& id, const AgentFailure& failure);
  void receive(std::string_view line, Generation connection);
  void connectionClosed(Generation connection);
  void stop();

  void launchApplication(Generation attempt, const std::string& executable);
  void launchEnded(int status, Generation attempt);
  void launchFailed(Generation attempt);

  /// The deadline timer: one for all calls, set for the earliest deadline. A call that ends
  /// leaves it as it is: when it fires for nothing, it is set for the next deadline.
  void armDeadlineTimer(std::uint64_t deadline);
  /// Ends every call whose deadline has come with permission_pending.
  void expireDeadlines();

  /// Ends the call `id`, if it is pending: the entry goes first, then its completion runs.
  void finish(std::string_view id, Outcome<JsonView> outcome);
  /// Ends every pending call with `failure`.
  void finishAll(const AgentFailure& failure);
  /// Shuts the socket down; connectionClosed() follows.
  void closeSocket() { socket_->close(); }

  asio::io_context& loop_;
  const AgentEndpoint endpoint_;
  Platform& platform_;
  const RelayTimings timings_;
  std::shared_ptr<AgentSocket> socket_;
  AgentReplyReader replies_;  ///< reads each reply where the socket's framer lends it
  Generation connectionID_ = 0;
  Generation connecting_ = 0;
  /// While a cycle waits for the application: why, and when the waiting calls hear it next.
  RelayWait wait_ = RelayWait::connecting;
  std::uint64_t nextWaitReport_ = 0;  ///< 0 while no cycle waits
  Generation lastGeneration_ = 0;
  std::optional<AgentClientInfo> client_;
  bool repliesHeld_ = false;  ///< the client's output is full: replies wait in the socket
  using PendingTable = std::unordered_map<std::string, Pending, IdHash, std::equal_to<>>;
  PendingTable pending_;
  std::optional<AgentFailure> sessionFailure_;
  asio::steady_timer retryTimer_;
  /// The deadline of every pending call, earliest first, with the call's key in pending_
  /// (which stays where it is while the call is pending).
  std::set<std::pair<std::uint64_t, const std::string*>> deadlines_;
  asio::steady_timer deadlineTimer_;
  std::uint64_t deadlineArmed_ = 0;  ///< when the deadline timer fires; 0 while it is not set
  bool stopped_ = false;
};

void RelayConnection::Impl::enqueue(std::string id, Pending call) {
  // Admitted where it is made, so that nothing can cancel it, nor its deadline pass, before.
  if (stopped_) return call.completion(cancelledFailure());
  if (!client_) return call.completion(notInitializedFailure());

  const std::uint64_t deadline = call.deadline;
  auto [entry, fresh] = pending_.try_emplace(std::move(id));
  if (!fresh) return call.completion(cancelledFailure());  // an id in use: never sent
  entry->second = std::move(call);
  const std::string& key = entry->first;

  deadlines_.emplace(deadline, &key);
  if (deadlineArmed_ == 0 || deadline < deadlineArmed_) armDeadlineTimer(deadline);

  if (sessionFailure_ && socket_) return finish(key, *sessionFailure_);
  if (socket_) return transmit(key, entry->second, uptimeNanoseconds());
  // A call that joins a cycle already waiting hears so at once; the others once it begins.
  if (nextWaitReport_ != 0) tellWaiting(entry->second);
  connectIfNeeded();
}

void RelayConnection::Impl::reportWait(std::uint64_t now) {
  nextWaitReport_ = now + static_cast<std::uint64_t>(timings_.waitReport.count());
  // The ids first: a caller that hears may end calls, which leave the table.
  std::vector<std::string> waiting;
  for (const auto& [id, entry] : pending_) {
    if (!entry.sent && entry.waiting) waiting.push_back(id);
  }
  for (const std::string& id : waiting) {
    auto found = pending_.find(id);
    if (found != pending_.end()) tellWaiting(found->second);
  }
}

void RelayConnection::Impl::connectIfNeeded() {
  if (stopped_ || socket_ || connecting_ != 0) return;
  connecting_ = ++lastGeneration_;
  sessionFailure_.reset();
  attemptConnection(connecting_, after(timings_.startTimeout), true);
}

void RelayConnection::Impl::attemptConnection(Generation attempt, std::uint64_t deadline,
                                              bool mayLaunch) {
  if (stopped_ || connecting_ != attempt) return;
  Outcome<int, SystemError> descriptor = AgentSocket::connect(endpoint_.socketPath);
  if (descriptor) return connected(*descriptor);

  // Only the first failed try of a cycle asks about the application, and may open it.
  std::optional<ApplicationStatus> application;
  if (mayLaunch && uptimeNanoseconds() < deadline) {
    application = applicationStatus(platform_, endpoint_.bundlePath);
    if (!application) return launchFailed(attempt);
  }
  const std::uint64_t now = uptimeNanoseconds();
  if (now >= deadline) {
    endCycle();
    return finishAll(startTimeoutFailure());
  }
  if (application) {
    wait_ = application->running ? RelayWait::connecting : RelayWait::opening;
    if (!application->running) launchApplication(attempt, application->executable);
    if (connecting_ != attempt) return;  // the launch failed, and the cycle with it
    reportWait(now);
  } else if (now >= nextWaitReport_) {
    reportWait(now);
  }

  retryTimer_.expires_after(timings_.retryInterval);
  retryTimer_.async_wait(
      [weak = weak_from_this(), attempt, deadline](const asio::error_code& error) {
        std::shared_ptr<Impl> self = weak.lock();
        if (self && !error) self->attemptConnection(attempt, deadline, false);
      });
}

void RelayConnection::Impl::endCycle() {
  connecting_ = 0;
  nextWaitReport_ = 0;
}

void RelayConnection::Impl::connected(int descriptor) {
  Generation connection = ++lastGeneration_;
  connectionID_ = connection;
  std::weak_ptr<Impl> weak = weak_from_this();
  socket_ = AgentSocket::make(
      descriptor, loop_,
      [weak, connection](std::string_view line) {
        if (std::shared_ptr<Impl> self = weak.lock()) self->receive(line, connection);
      },
      [weak, connection] {
        if (std::shared_ptr<Impl> self = weak.lock()) self->connectionClosed(connection);
      });
  endCycle();
  if (repliesHeld_) socket_->holdInput(true);
  sendHello();
  transmitAll();
}

void RelayConnection::Impl::sendHello() {
  // A connection is made only for a call, which is admitted only once a client is known.
  AgentRequest hello;
  hello.id = std::string(kSessionID);
  hello.hello = *client_;
  socket_->send(encodeRequest(hello));
}

void RelayConnection::Impl::transmit(const std::string& id, Pending& entry, std::uint64_t now) {
  // The deadline timer may not have run yet for a deadline that has passed: the call ends here
  // all the same, and the application never sees it.
  if (now >= entry.deadline) return cancelPending(id, cancelledFailure());
  entry.sent = true;
  socket_->send(std::move(entry.line));
}

void RelayConnection::Impl::transmitAll() {
  // The ids first: a call that ends here leaves the table, and its caller may make another.
  std::vector<std::string> ids;
  ids.reserve(pending_.size());
  for (const auto& [id, entry] : pending_) ids.push_back(id);
  const std::uint64_t now = uptimeNanoseconds();
  for (const std::string& id : ids) {
    auto found = pending_.find(id);
    if (found != pending_.end()) transmit(id, found->second, now);
  }
}

void RelayConnection::Impl::cancelPending(const std::string& id, const AgentFailure& failure) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  // The application hears only of requests it has seen, on the connection that is open: the
  // calls sent on a connection end when it closes.
  if (found->second.sent) {
    AgentRequest cancel;
    cancel.id = makeRequestID();
    cancel.cancelID = id;
    socket_->send(encodeRequest(cancel));
  }
  finish(id, failure);
}

void RelayConnection::Impl::receive(std::string_view line, Generation connection) {
  if (connection != connectionID_) return;
  Outcome<AgentReplyView> reply = replies_.read(line);
  if (!reply) return closeSocket();
  if (reply->id == kSessionID) {
    if (reply->failure) {
      sessionFailure_ = *reply->failure;
      finishAll(*sessionFailure_);
    }
  } else if (reply->failure) {
    finish(reply->id, std::move(*reply->failure));
  } else if (reply->value) {
    finish(reply->id, *reply->value);
  } else {
    closeSocket();
  }
  replies_.trim();
}

void RelayConnection::Impl::connectionClosed(Generation connection) {
  if (connection != connectionID_) return;
  socket_.reset();
  connectionID_ = 0;
  sessionFailure_.reset();
  finishAll(disconnectedFailure());
}

void RelayConnection::Impl::stop() {
  stopped_ = true;
  endCycle();
  retryTimer_.cancel();
  deadlineTimer_.cancel();
  deadlines_.clear();
  PendingTable ended = std::exchange(pending_, {});
  for (auto& [id, entry] : ended) entry.completion(cancelledFailure());
  if (socket_) {
    closeSocket();
    socket_.reset();
    connectionID_ = 0;
  }
}

void RelayConnection::Impl::launchApplication(Generation attempt, const std::string& executable) {
  std::optional<SystemError> failed =
      platform_.openApplication(executable, loop_, [weak = weak_from_this(), attempt](int status) {
        if (std::shared_ptr<Impl> self = weak.lock()) self->launchEnded(status, attempt);
      });
  if (failed) launchFailed(attempt);
}

void RelayConnection::Impl::launchEnded(int status, Generation attempt) {
  if (status != 0) launchFailed(attempt);
}

void RelayConnection::Impl::launchFailed(Generation attempt) {
  if (connecting_ != attempt) return;
  endCycle();
  reportLaunchFailure();
  finishAll(launchFailure());
}

void RelayConnection::Impl::armDeadlineTimer(std::uint64_t deadline) {
  deadlineArmed_ = deadline;
  deadlineTimer_.expires_at(asio::steady_timer::time_point(std::chrono::nanoseconds(deadline)));
  deadlineTimer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
    std::shared_ptr<Impl> self = weak.lock();
    if (!self || error) return;  // gone, set anew, or stopped
    self->deadlineArmed_ = 0;
    self->expireDeadlines();
  });
}

void RelayConnection::Impl::expireDeadlines() {
  std::uint64_t now = uptimeNanoseconds();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    // A copy: the key goes with its entry.
    const std::string id = *deadlines_.begin()->second;
    deadlines_.erase(deadlines_.begin());
    cancelPending(id, permissionPendingFailure());
  }
  if (!deadlines_.empty()) armDeadlineTimer(deadlines_.begin()->first);
}

void RelayConnection::Impl::finish(std::string_view id, Outcome<JsonView> outcome) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return;
  deadlines_.erase({found->second.deadline, &found->first});
  auto node = pending_.extract(found);
  node.mapped().completion(std::move(outcome));
}

void RelayConnection::Impl::finishAll(const AgentFailure& failure) {
  PendingTable ended = std::exchange(pending_, {});
  deadlines_.clear();
  for (auto& [id, entry] : ended) entry.completion(failure);
}

// RelayConnection

RelayConnection::RelayConnection(AgentEndpoint endpoint, Platform& platform, asio::io_context& loop,
                                 RelayTimings timings)
    : impl_(std::make_shared<Impl>(std::move(endpoint), platform, loop, timings)) {}

RelayConnection::~RelayConnection() = default;

void RelayConnection::setClient(AgentClientInfo client) { impl_->client_ = std::move(client); }

RelayCall RelayConnection::call(AgentTool tool, const AgentCallArguments& arguments,
                                Completion completion, Waiting waiting) {
  RelayCall handle{makeRequestID()};
  Impl::Pending call;
  call.deadline = after(impl_->timings_.callTimeout);
  call.line = encodeCall(handle.id, tool, std::get_if<AgentTurnAddress>(&arguments),
                         std::get_if<AgentInput>(&arguments), call.deadline);
  call.completion = std::move(completion);
  call.waiting = std::move(waiting);
  impl_->enqueue(handle.id, std::move(call));
  return handle;
}

void RelayConnection::cancel(const RelayCall& call) {
  impl_->cancelPending(call.id, cancelledFailure());
}

void RelayConnection::holdReplies(bool hold) {
  impl_->repliesHeld_ = hold;
  if (impl_->socket_) impl_->socket_->holdInput(hold);
}

void RelayConnection::stop() { impl_->stop(); }

}  // namespace pallax
