// A scripted application for process tests: listens on a socket path in a thread of its
// own, records every line it receives, and answers each through a responder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallax::testing {

class SocketPeer {
 public:
  /// Gets each received line; returns the lines to write back (none to stay silent).
  using Responder = std::function<std::vector<std::string>(const std::string& line)>;

  /// Answers every tool request with {"data":{"tool":<tool>}} and ignores other lines.
  static std::vector<std::string> echoTool(const std::string& line);

  SocketPeer(std::string path, Responder responder = echoTool);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  /// Every line received so far, in order, across connections.
  std::vector<std::string> lines();
  /// Waits until at least `count` lines have arrived; false after `timeout`.
  bool waitForLines(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  /// Closes the connections it has, as an application that quits (it keeps listening).
  void dropConnections();
  int connectionsAccepted() const { return accepted_; }

 private:
  void run();

  std::string path_;
  Responder responder_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::atomic<bool> dropRequested_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace pallax::testing
