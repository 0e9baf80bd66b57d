// FakeApplication: the application's end of the relay socket, scripted, for tests of the relay
// and of the command. On a thread of its own it listens on a Unix socket path, records every
// line it receives and answers each through a script; a test can also write lines of its own
// (a huge one streamed), drop the connections, restart the listener or start it late, from any
// thread at any moment, the way a real application comes and goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wire/json_value.h"

namespace pallax::testing {

class FakeApplication {
 public:
  /// Gets each received line; returns the lines to write back on its connection (none to leave
  /// it unanswered). Runs on the application's thread.
  using Script = std::function<std::vector<std::string>(const std::string& line)>;

  /// How long a wait goes by default: only a fault makes a test wait this long.
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

  /// The `id` of a request line, or "" when it has none.
  static std::string idOf(const std::string& line);
  /// Whether the line is a tool request (not the hello, not a cancel line).
  static bool isToolRequest(const std::string& line);
  /// A reply line with a value.
  static std::string valueReply(const std::string& id, const AgentValue& value);
  /// Answers every tool request with {"tool": <its tool>} and stays silent on other lines.
  static std::vector<std::string> answerTools(const std::string& line);
  /// Never answers.
  static std::vector<std::string> silent(const std::string&) { return {}; }

  /// Listens at `path` (its directory is created when missing) from the start, or from
  /// listen() when not `listening`.
  explicit FakeApplication(std::string path, Script script = answerTools, bool listening = true);
  /// Stops listening, closes every connection and removes the socket file.
  ~FakeApplication();
  FakeApplication(const FakeApplication&) = delete;
  FakeApplication& operator=(const FakeApplication&) = delete;

  // Changes, each done on the application's thread by the time it returns. From any thread
  // but the application's own (not from a script).

  void setScript(Script script);
  /// Starts listening (the application has started); nothing when it listens already.
  void listen();
  /// A new listener takes the path, with no moment without one, and the old one closes with its
  /// connections: the application restarted.
  void restart();
  /// Closes every connection, as an application that quits does; it goes on listening.
  void dropConnections();
  /// While held, nothing is read from any connection, as from an application that accepts and
  /// then hangs: what the other end writes waits in the socket. A connection whose other end
  /// hangs up meanwhile is closed. Once released, what waits is read and answered.
  void holdInput(bool hold);
  /// Writes `line` and a newline on every open connection, after what is already queued there.
  void write(std::string line);
  /// Writes `bytes` as they are, with no newline, on every open connection: a line begun and
  /// not ended, which a dropConnections() after it cuts off. Whatever is queued leaves for the
  /// socket before this returns, as far as the socket takes it at once, so that the drop
  /// cannot overtake it.
  void writeUnended(std::string bytes);
  /// Writes on every open connection one line of `size` bytes, `head` and then `fill` over and
  /// over, and a newline. It is streamed as the connection takes it, never held whole, so that a
  /// line of hundreds of MiB costs this process nothing.
  void writeLongLine(std::string head, std::size_t size, char fill = 'x');

  // What the application has seen. Any thread.

  /// Every line received so far, in order, across connections.
  std::vector<std::string> lines();
  /// The received lines that are tool requests.
  std::vector<std::string> requests();
  /// Waits until at least `count` lines have come in all; false after `timeout`.
  bool waitForLines(std::size_t count, std::chrono::milliseconds timeout = kPatience);
  /// Waits until at least `count` tool requests have come in all; false after `timeout`.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = kPatience);
  /// Waits until the other end has closed `count` connections in all; false after `timeout`.
  bool waitForHangUps(int count, std::chrono::milliseconds timeout = kPatience);
  /// Connections accepted so far.
  int accepted();

 private:
  /// Bytes waiting to be written: `bytes` `times` over, of which `sent` are written.
  struct Outgoing {
    std::string bytes;
    std::size_t times = 1;
    std::size_t sent = 0;
  };
  struct Connection {
    int fd;
    std::string input;
    std::deque<Outgoing> output;
  };

  /// Runs `step` on the application's thread and waits until it has run.
  void perform(std::function<void()> step);
  void run();
  void runSteps();
  /// Binds a listener beside the path and renames it over the path; the old one closes.
  void openListener();
  void acceptAll();
  void closeAll();
  void queue(Outgoing outgoing);
  /// Reads and answers what has come, writes what it can; false once the other end has gone.
  bool serve(Connection& connection, short events);
  void handle(Connection& connection, const std::string& line);
  /// Writes what the connection takes; false when it has gone.
  static bool flush(Connection& connection);

  std::string path_;
  Script script_;  ///< touched on the application's thread only
  int wake_[2] = {-1, -1};
  int listener_ = -1;
  std::list<Connection> connections_;  ///< touched on the application's thread only
  bool inputHeld_ = false;             ///< touched on the application's thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::function<void()>> steps_;
  std::size_t stepsPosted_ = 0;
  std::size_t stepsDone_ = 0;
  bool quit_ = false;
  std::vector<std::string> lines_;
  std::size_t requests_ = 0;
  int accepted_ = 0;
  int hangUps_ = 0;
  std::thread thread_;
};

}  // namespace pallax::testing
