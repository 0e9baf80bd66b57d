// TestPeer: a scripted application for relay tests. On a thread of its own it listens on a
// Unix socket, records every line it receives, and answers each through a script; a test can
// also write lines, drop its connections (an application that quits) and stop listening.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"

namespace pallax::testing {

class TestPeer {
 public:
  /// Gets each received line; returns the lines to write back on that connection.
  using Script = std::function<std::vector<std::string>(const std::string& line)>;

  /// The `id` of a request line, or "" when it has none.
  static std::string idOf(const std::string& line) {
    Outcome<AgentValue> value = readJSON(line);
    const AgentValue* id = value ? value->find("id") : nullptr;
    return id && id->asString() ? *id->asString() : std::string();
  }
  /// Whether the line is a tool request (not the hello, not a cancel line).
  static bool isToolRequest(const std::string& line) {
    Outcome<AgentValue> value = readJSON(line);
    return value && value->find("tool") != nullptr;
  }
  /// A reply line with a value.
  static std::string valueReply(const std::string& id, const AgentValue& value) {
    AgentValue reply = AgentValue::emptyObject();
    reply.set("id", id);
    reply.set("value", value);
    return toJSON(reply, kRelayStyle);
  }
  /// Answers every tool request with {"tool": <its tool>} and stays silent on other lines.
  static std::vector<std::string> answerTools(const std::string& line) {
    Outcome<AgentValue> request = readJSON(line);
    if (!request || !request->find("tool")) return {};
    AgentValue value = AgentValue::emptyObject();
    value.set("tool", *request->find("tool"));
    return {valueReply(idOf(line), value)};
  }
  /// Never answers.
  static std::vector<std::string> silent(const std::string&) { return {}; }

  explicit TestPeer(std::string path, Script script = answerTools, bool listening = true)
      : path_(std::move(path)), script_(std::move(script)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
    if (listening) listenNow();
    thread_ = std::thread([this] { run(); });
  }
  ~TestPeer() {
    perform([this] { quit_ = true; });
    thread_.join();
    for (int descriptor : connections_) ::close(descriptor);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  /// Replaces the script; it runs on the peer's thread only.
  void setScript(Script script) {
    perform([&] { script_ = std::move(script); });
  }
  /// Starts listening (the application has started). Any thread, the launch hook included.
  void listen() {
    perform([this] { listenNow(); });
  }
  /// Closes every connection, as an application that quits; it goes on listening.
  void dropConnections() {
    perform([this] {
      for (int descriptor : connections_) ::close(descriptor);
      connections_.clear();
    });
  }
  /// Writes `line` and a newline on every open connection.
  void write(const std::string& line) {
    perform([&] {
      for (int descriptor : connections_) writeLine(descriptor, line);
    });
  }

  /// Every line received so far, in order, across connections.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  /// The received lines that are tool requests.
  std::vector<std::string> requests() {
    std::vector<std::string> found;
    for (const std::string& line : lines()) {
      if (isToolRequest(line)) found.push_back(line);
    }
    return found;
  }
  /// Waits until at least `count` lines have arrived; false after `timeout`.
  bool waitForLines(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
  }
  /// Waits until the relay has closed `count` connections in all; false after `timeout`.
  bool waitForHangUps(int count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return hangUps_ >= count; });
  }
  int accepted() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  /// Runs `step` on the peer's thread and waits for it.
  void perform(std::function<void()> step) {
    std::lock_guard one(performing_);
    std::unique_lock lock(mutex_);
    std::size_t ticket = ++requested_;
    step_ = std::move(step);
    char byte = 0;
    if (::write(wake_[1], &byte, 1) != 1) std::abort();
    changed_.wait(lock, [&] { return done_ >= ticket; });
  }

  void listenNow() {
    if (listener_ >= 0) return;
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      std::abort();
    }
  }

  static void writeLine(int descriptor, std::string line) {
    line.push_back('\n');
    std::size_t offset = 0;
    while (offset < line.size()) {
      ssize_t count = ::send(descriptor, line.data() + offset, line.size() - offset, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;  // the relay has gone: its end shows as a hang-up on reading
      offset += static_cast<std::size_t>(count);
    }
  }

  void run() {
    std::vector<std::string> partial;  // per connection, parallel to connections_
    while (!quit_) {
      std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
      if (listener_ >= 0) watched.push_back({listener_, POLLIN, 0});
      for (int descriptor : connections_) watched.push_back({descriptor, POLLIN, 0});
      partial.resize(connections_.size());
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;

      if (watched[0].revents != 0) {
        runStep();  // it may change what is watched
        continue;
      }
      if (listener_ >= 0 && watched[1].revents != 0) accept();
      std::size_t first = listener_ >= 0 ? 2 : 1;
      // Serve connections from the last so that closing one does not shift the others.
      for (std::size_t i = watched.size(); i-- > first;) {
        if (watched[i].revents == 0) continue;
        auto position = std::find(connections_.begin(), connections_.end(), watched[i].fd);
        if (position == connections_.end()) continue;  // dropped by the step above
        std::size_t index = static_cast<std::size_t>(position - connections_.begin());
        if (!serve(watched[i].fd, partial[index])) {
          ::close(watched[i].fd);
          connections_.erase(position);
          partial.erase(partial.begin() + static_cast<std::ptrdiff_t>(index));
          std::lock_guard lock(mutex_);
          ++hangUps_;
          changed_.notify_all();
        }
      }
    }
  }

  void runStep() {
    char bytes[64];
    while (::read(wake_[0], bytes, sizeof bytes) > 0) {
    }
    std::function<void()> step;
    std::size_t ticket;
    {
      std::lock_guard lock(mutex_);
      step = std::move(step_);
      ticket = requested_;
    }
    if (step) step();
    std::lock_guard lock(mutex_);
    done_ = ticket;
    changed_.notify_all();
  }

  void accept() {
    int descriptor = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) return;
    connections_.push_back(descriptor);
    std::lock_guard lock(mutex_);
    ++accepted_;
  }

  /// Reads what is there and answers each complete line; false when the relay hung up.
  bool serve(int descriptor, std::string& partial) {
    char buffer[65536];
    ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) return true;
    if (count <= 0) return false;
    partial.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = partial.substr(start, end - start);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        changed_.notify_all();
      }
      for (const std::string& reply : script_(line)) writeLine(descriptor, reply);
    }
    partial.erase(0, start);
    return true;
  }

  std::string path_;
  Script script_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<int> connections_;
  bool quit_ = false;
  std::thread thread_;

  std::mutex performing_;  ///< one step at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> step_;
  std::size_t requested_ = 0;
  std::size_t done_ = 0;
  std::vector<std::string> lines_;
  int accepted_ = 0;
  int hangUps_ = 0;
};

}  // namespace pallax::testing
