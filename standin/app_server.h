// The application's server: one instance per bundle (an exclusive lock), the socket it
// listens on, the connections it serves, and its exit after a long time with no connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "relay/endpoint.h"
#include "standin/answers.h"
#include "standin/history.h"

namespace pallax {

class AppConnection;

struct AppOptions {
  /// The application exits after this long with no connection.
  std::chrono::milliseconds idleLimit = std::chrono::minutes(10);
  /// How long each answer waits before it is sent (tests slow the application down with it).
  std::chrono::milliseconds replyDelay{0};

  /// The defaults, with PALLAX_STANDIN_IDLE_SECONDS and PALLAX_STANDIN_REPLY_DELAY_MS read
  /// from the environment when they hold a positive (or, for the delay, zero) integer.
  static AppOptions fromEnvironment();
};

/// The bundle that holds the running executable at Contents/MacOS/<name>, or none.
std::optional<std::string> bundleOfExecutable(Platform& platform);

class AppServer {
 public:
  /// What start() found: it serves, or another instance already serves this bundle.
  enum class Start { serving, alreadyRunning };

  AppServer(asio::io_context& context, Answers& answers, AppOptions options);
  /// Closes the listening socket and removes its file.
  ~AppServer();
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  /// Creates the endpoint's directory (mode 0700) when missing, takes the lock, replaces a
  /// stale socket file and listens on a socket file that only its owner may use. The lock is
  /// held until this server is destroyed.
  Outcome<Start, StartupError> start(const AgentEndpoint& endpoint);

  /// Stops serving: the connections close, the socket file goes, and `context` stops.
  void stop();

 private:
  void accept();
  void connectionEnded();
  void armIdleTimer();

  asio::io_context& context_;
  Answers& answers_;
  AppOptions options_;
  asio::local::stream_protocol::acceptor acceptor_;
  asio::steady_timer idleTimer_;
  asio::steady_timer retryTimer_;  ///< a failed accept is tried again after a pause
  asio::signal_set signals_;
  std::string socketPath_;
  int lockDescriptor_ = -1;
  std::size_t connections_ = 0;
  std::vector<std::weak_ptr<AppConnection>> live_;
  /// Held by connections' end callbacks, so that a connection that outlives the server (its
  /// handlers destroyed with the io_context) does not call back into it.
  std::shared_ptr<AppServer*> self_;
  bool stopped_ = false;
};

/// Runs the application of the bundle at `bundle` with `history` until it stops: the exit
/// status of the process (0 also when another instance already serves the bundle).
int runApplication(const std::string& bundle, const History& history, AppOptions options);

}  // namespace pallax
