// RelayConnection: the command's one connection to the application. Calls are admitted on
// the loop that the command lends it, written on a socket opened on demand (opening the
// application when it does not answer), and completed by the matching reply, a failure, a
// deadline, a cancellation or stop(). It belongs to the loop: every operation is called on the
// loop's thread, and every callback runs there.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/failure.h"
#include "base/tool.h"
#include "platform/platform.h"
#include "relay/endpoint.h"
#include "wire/json_view.h"
#include "wire/relay_records.h"
#include "wire/tool_arguments.h"

namespace pallax {

struct RelayTimings {
  std::chrono::nanoseconds callTimeout = std::chrono::seconds(55);
  std::chrono::nanoseconds startTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds retryInterval = std::chrono::milliseconds(50);
  /// How often a call that waits for a connection hears that it still does.
  std::chrono::nanoseconds waitReport = std::chrono::seconds(2);
};

/// Why a call waits before its request can be written: the application is being opened, or it
/// runs and does not take the connection yet.
enum class RelayWait : std::uint8_t { opening, connecting };

/// The failure of a call that its caller cancelled, or that the relay ended before its line was
/// written, or at stop(): the caller has stopped waiting, or is about to.
AgentFailure cancelledFailure();

/// What a caller keeps of a call in flight, to cancel it: the id of its request line.
struct RelayCall {
  std::string id;
};

class RelayConnection {
 public:
  /// Gets the application's value, lent for the call, or a failure.
  using Completion = std::function<void(Outcome<JsonView>)>;
  /// Told, on the loop, that a call waits for the application: as soon as the wait begins,
  /// then every two seconds while it lasts, until the call's request is written or it ends.
  using Waiting = std::function<void(RelayWait)>;

  /// Idle: nothing is opened until the first call. All its work runs on `loop`, which one
  /// thread runs.
  RelayConnection(AgentEndpoint endpoint, Platform& platform, asio::io_context& loop,
                  RelayTimings timings = {});
  /// Goes before the loop, on the loop's thread or while the loop does not run; work of the
  /// relay's still queued on the loop then finds it gone and does nothing.
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  /// Stores the client named in the hello; calls are refused until one is stored.
  void setClient(AgentClientInfo client);

  /// Relays one call. `completion` runs exactly once, with the application's value or a
  /// failure: at once when the call is refused, or later from the loop; `waiting`, when given,
  /// hears while the call waits for a connection.
  RelayCall call(AgentTool tool, const AgentCallArguments& arguments, Completion completion,
                 Waiting waiting = nullptr);

  /// The caller stopped waiting: the call ends with "cancelled" at once, and the application,
  /// if it was sent the request, is sent a cancel line. Nothing for a call that has ended.
  void cancel(const RelayCall& call);

  /// While held, no further reply is read from the application, so that its socket fills and
  /// it slows down; deadlines and cancellations go on.
  void holdReplies(bool hold);

  /// Ends every pending call with "cancelled", closes the socket and refuses later calls.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pallax
