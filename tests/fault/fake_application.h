// FakeApplication: the application's end of the relay socket, in-process, for fault tests. It
// answers tool requests through a responder on a thread of its own, and can be made to fail
// the way a real application does: its connections dropped, its listener restarted, garbage
// written, at any moment and from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/relay_records.h"

namespace pallax::testing {

/// A reply whose value echoes the request's `query`: {"data":{"echo":<query>}}, so that a
/// client can tell that an answer reached the call it was meant for.
std::string echoReply(const AgentRequest& request);

class FakeApplication {
 public:
  /// The reply line for one tool request, or none to leave the request unanswered. Runs on
  /// the application's thread.
  using Responder = std::function<std::optional<std::string>(const AgentRequest& request)>;

  /// Listens at `socketPath` (its directory is created when missing) until destroyed.
  FakeApplication(std::string socketPath, Responder responder);
  ~FakeApplication();
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  /// Closes every connection, as an application that quits does; it goes on listening.
  void dropConnections();
  /// A new listener takes the path, with no moment without one, and the old one closes with
  /// its connections: the application restarted.
  void restart();
  /// Writes `line` and a newline on every open connection.
  void broadcast(std::string line);

  /// Waits until `count` tool requests have come in all; false at `deadline`.
  bool awaitRequests(std::size_t count, std::chrono::steady_clock::time_point deadline);
  /// Lines from the command that do not read as requests.
  std::size_t unreadableLines();

 private:
  struct Connection {
    int fd;
    std::string input;
    std::string output;
  };

  /// Runs `step` on the application's thread and waits until it has run.
  void perform(std::function<void()> step);
  void run();
  void runSteps();
  void listen();
  void acceptAll();
  void closeAll();
  /// Reads and answers what has come, writes what it can; false once the peer has gone.
  bool serve(Connection& connection, short events);
  void handle(Connection& connection, std::string_view line);

  std::string path_;
  Responder responder_;
  int wake_[2] = {-1, -1};
  int listener_ = -1;
  std::list<Connection> connections_;  ///< touched on the application's thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> steps_;
  std::size_t stepsPosted_ = 0;
  std::size_t stepsDone_ = 0;
  bool quit_ = false;
  std::size_t requests_ = 0;
  std::size_t unreadable_ = 0;
  std::thread thread_;
};

}  // namespace pallax::testing
