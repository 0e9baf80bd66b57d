// Test support for the MCP server: the test handlers, and a session that serves a server over
// pipes (or socket pairs, or a file) on a loop of its own, as the command serves its standard
// input and output.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "mcp/transport.h"
#include "wire/json_writer.h"

namespace pallax::mcp {

/// Waits that end early when all goes well; long enough for a loaded machine.
inline constexpr std::chrono::milliseconds kPatience(20'000);

/// A write to a peer that is gone fails instead of ending the test program, as in the command.
inline void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

/// A pipe, or a connected pair of stream sockets as some clients give their servers: [0] is
/// read and [1] written either way.
inline void makeChannel(bool socket, int fds[2]) {
  if ((socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds)) != 0) {
    ADD_FAILURE() << "no channel";
    fds[0] = fds[1] = -1;
  }
}

inline void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

/// The identity every test server has.
inline ServerIdentity testIdentity() { return {"test-server", "2.1", "Test Server"}; }

inline AgentValue testCapabilities() {
  return AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}});
}

/// The setup every test server has: its discovery may be kept a minute, by its client alone.
inline ServerSetup testSetup() { return {testIdentity(), testCapabilities(), {60'000, false}}; }

/// Registers the test methods, each answering at once on the loop: "echo" answers its params;
/// "echo/json" answers them too, written member by member; "fail" refuses with invalid
/// params and the detail "Nothing fits."; "fail/bare" refuses with an internal error and no
/// detail; "nan" answers a value that cannot be written; "hold" answers only when cancelled,
/// with Cancelled; "steps" reports two steps of progress, answers {}, and reports one more.
inline void addTestHandlers(Server& server) {
  server.handle("echo", {[](const Request& request) { request.respond(request.params()); }});
  server.handle(
      "echo/json", {[](const Request& request) {
        request.respondWith([&](ResultWriter& result) { result.members(request.params()); });
      }});
  server.handle("fail", {[](const Request& request) {
                  request.respond(RpcError{ErrorCode::invalidParams, "Nothing fits."});
                }});
  server.handle("fail/bare", {[](const Request& request) {
                  request.respond(RpcError{ErrorCode::internalError, std::nullopt});
                }});
  server.handle(
      "nan", {[](const Request& request) {
        request.respond(AgentValue(AgentValue::Object{{"x", AgentValue::number(0.0 / 0.0)}}));
      }});
  server.handle("hold", {[](const Request& request) {
                  request.onCancel([request] { request.respond(Cancelled{}); });
                }});
  server.handle("steps", {[](const Request& request) {
                  request.progress("first step");
                  request.progress("second step");
                  request.respond(AgentValue::emptyObject());
                  request.progress("too late");
                }});
}

/// The "keep" method of a server: each request is kept, unanswered, for the test, which
/// answers it on the loop.
class KeptRequests {
 public:
  explicit KeptRequests(Server& server) {
    server.handle("keep", {[this](const Request& request) {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                    changed_.notify_all();
                  }});
  }
  /// Waits for `count` kept requests; gives those kept so far.
  std::vector<Request> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return requests_.size() >= count; });
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
};

inline std::string requestLine(const std::string& id, std::string_view method,
                               std::string_view params = {}) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")";
  line += method;
  line += '"';
  if (!params.empty()) {
    line += R"(,"params":)";
    line += params;
  }
  return line + "}";
}
inline std::string keepLine(int id) { return requestLine(std::to_string(id), "keep"); }
inline std::string cancelLine(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}";
}

/// The client's reading side: a thread that reads lines from `fd` until the end of output.
class LineCollector {
 public:
  explicit LineCollector(int fd) : thread_([this, fd] { run(fd); }) {}
  ~LineCollector() { thread_.join(); }
  LineCollector(const LineCollector&) = delete;
  LineCollector& operator=(const LineCollector&) = delete;

  /// Waits for `count` lines or the end of output; gives the lines so far.
  std::vector<std::string> await(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return lines_.size() >= count || ended_; });
    return lines_;
  }
  /// Waits for the end of output; a torn last line is given as it came.
  std::vector<std::string> all() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kPatience, [&] { return ended_; }))
      ADD_FAILURE() << "the output did not end";
    return lines_;
  }

 private:
  void run(int fd) {
    std::string pending;
    char buffer[65536];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(count));
      std::lock_guard lock(mutex_);
      std::size_t start = 0;
      for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;) {
        lines_.push_back(pending.substr(start, newline - start));
        start = newline + 1;
      }
      pending.erase(0, start);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    ended_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

/// A client and a server serving it: a thread of the session's runs a loop of its own, on
/// which serve() serves a LineTransport over the server's ends, as the command runs its loop;
/// the test holds the client's ends. Once serving has ended, the server's ends close and the
/// loop runs on, for work that the test still does on it, until the session goes.
class TestSession {
 public:
  struct Options {
    bool sockets = false;  ///< pairs of stream sockets instead of pipes
    std::size_t maxLineBytes = kMaxLineBytes;
    int input = -1;           ///< served (a copy of it) instead of a channel when given
    bool clientReads = true;  ///< else the client reads nothing until readOutput()
  };

  explicit TestSession(Server& server) : TestSession(server, Options{}) {}
  TestSession(Server& server, Options options) {
    ignoreBrokenPipes();
    int input[2] = {-1, -1}, output[2] = {-1, -1};
    if (options.input >= 0) {
      input[0] = ::dup(options.input);
    } else {
      makeChannel(options.sockets, input);
    }
    makeChannel(options.sockets, output);
    input_ = input[1];
    output_ = output[0];
    servedInput_ = input[0];
    servedOutput_ = output[1];
    if (options.clientReads) readOutput();
    std::promise<void> served;
    served_ = served.get_future();
    thread_ = std::thread(
        [this, &server, maxLineBytes = options.maxLineBytes, served = std::move(served)]() mutable {
          {
            LineTransport transport(loop_, servedInput_, servedOutput_, maxLineBytes);
            bool ended = false;
            server.serve(transport, [&ended] { ended = true; });
            while (!ended && loop_.run_one() > 0) {
            }
            servedFlagsKept_ = !isNonBlocking(servedInput_) && !isNonBlocking(servedOutput_);
          }
          closeFd(servedInput_);
          closeFd(servedOutput_);
          served.set_value();
          loop_.run();
        });
  }

  /// A test that ended early still lets serving end: the client reads, and its input ends.
  ~TestSession() {
    readOutput();
    stop();
    work_.reset();
    thread_.join();
    collector_.reset();
    closeFd(output_);
  }

  TestSession(const TestSession&) = delete;
  TestSession& operator=(const TestSession&) = delete;

  /// Runs `task` on the session's loop and waits for it; whatever was posted before has run by
  /// then.
  template <class Task>
  void onLoop(Task task) {
    std::promise<void> done;
    asio::post(loop_, [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  /// Sends bytes as they are, in one go.
  void send(std::string_view bytes) { EXPECT_TRUE(writeAll(input_, bytes)); }
  /// Sends each line with its newline, all in one go.
  void sendLines(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\n";
    send(bytes);
  }
  void endInput() { closeFd(input_); }

  /// The client starts reading, unless it does already.
  void readOutput() {
    if (!collector_) collector_.emplace(output_);
  }
  /// The client closes its end of the output without reading, as a client that is gone.
  void clientLeaves() {
    EXPECT_FALSE(collector_) << "the client reads already";
    if (!collector_) closeFd(output_);
  }
  /// Waits for `count` lines from the server; gives those so far.
  std::vector<std::string> awaitLines(std::size_t count) {
    readOutput();
    return collector_->await(count);
  }

  /// Ends the input and waits for serving to end.
  void stop() {
    endInput();
    if (!served_.valid()) return;
    if (served_.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "serving did not end";
      readOutput();
      // Nothing can be freed under a serve() that goes on: the program ends here rather than
      // hang.
      if (served_.wait_for(kPatience) != std::future_status::ready) std::abort();
    }
    served_.get();
  }
  /// Whether the descriptors served came back from serving blocking, as they were given.
  /// Once serving has ended.
  bool servedFlagsKept() const { return servedFlagsKept_; }
  /// Every line the client got, once the server's end of the output has closed.
  std::vector<std::string> output() {
    readOutput();
    return collector_->all();
  }
  /// stop(), then output().
  std::vector<std::string> finish() {
    stop();
    return output();
  }

 private:
  static bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  int input_ = -1;   ///< the client's end of the input
  int output_ = -1;  ///< the client's end of the output
  int servedInput_ = -1;
  int servedOutput_ = -1;
  bool servedFlagsKept_ = false;  ///< set on the session's thread before `served_` is
  std::future<void> served_;
  std::optional<LineCollector> collector_;
  std::thread thread_;
};

}  // namespace pallax::mcp
