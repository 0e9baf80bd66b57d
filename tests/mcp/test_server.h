// A server with a few test handlers, and a session that serves it over an in-memory
// transport on a thread of its own.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/memory_transport.h"
#include "mcp/server.h"
#include "wire/json_writer.h"

namespace pallax::mcp {

/// Waits that end early when all goes well; long enough for a loaded machine.
inline constexpr std::chrono::milliseconds kPatience(20'000);

/// The identity every test server has.
inline ServerIdentity testIdentity() { return {"test-server", "2.1", "Test Server"}; }

inline AgentValue testCapabilities() {
  return AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}});
}

/// Registers the test methods: "echo" answers its params; "fail" refuses with invalid params
/// and the detail "Nothing fits."; "fail/bare" refuses with an internal error and no detail;
/// "nan" answers a value that cannot be written; "hold" answers only when cancelled, with
/// Cancelled; "deferred" answers its params through a result written by the writer thread, and
/// "deferred/fail" through one that cannot be written.
inline void addTestHandlers(Server& server) {
  server.handle("echo", [](const Request& request) { request.respond(request.params()); });
  server.handle("fail", [](const Request& request) {
    request.respond(RpcError{ErrorCode::invalidParams, "Nothing fits."});
  });
  server.handle("fail/bare", [](const Request& request) {
    request.respond(RpcError{ErrorCode::internalError, std::nullopt});
  });
  server.handle("nan", [](const Request& request) {
    request.respond(AgentValue(AgentValue::Object{{"x", AgentValue::number(0.0 / 0.0)}}));
  });
  server.handle("deferred", [](const Request& request) {
    request.respond(DeferredResult{[params = request.params()](std::string& out) {
      return writeJSON(params, kClientStyle, out);
    }});
  });
  server.handle("deferred/fail", [](const Request& request) {
    request.respond(DeferredResult{[](std::string& out) {
      out += "{\"partial\":";
      return false;
    }});
  });
  server.handle("hold", [](const Request& request) {
    request.onCancel([request] { request.respond(Cancelled{}); });
  });
}

/// A server whose "keep" method hands each request to the test, unanswered.
class KeptRequests {
 public:
  explicit KeptRequests(Server& server) {
    server.handle("keep", [this](const Request& request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      changed_.notify_all();
    });
  }
  /// Waits for `count` kept requests.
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

inline std::string keepLine(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"keep"})";
}
inline std::string cancelLine(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
         std::to_string(id) + "}}";
}

/// Reads every line from `fd` until end of file; a torn last line shows up as bad JSON.
inline std::vector<std::string> readAllLines(int fd) {
  std::vector<std::string> lines;
  std::string pending;
  char buffer[65536];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  if (!pending.empty()) lines.push_back(pending);
  return lines;
}

/// A server serving a MemoryTransport on its own thread, from construction to finish().
class TestSession {
 public:
  explicit TestSession(Server& server) : server_(server) {
    served_ = std::async(std::launch::async, [this] { server_.serve(transport_); });
  }
  ~TestSession() { finish(); }

  MemoryTransport& transport() { return transport_; }

  /// Ends the input, waits for serving to end and stops the server; gives what was written.
  std::vector<std::string> finish() {
    if (served_.valid()) {
      transport_.endInput();
      served_.get();
      server_.stop();
    }
    return transport_.written();
  }

 private:
  Server& server_;
  MemoryTransport transport_;
  std::future<void> served_;
};

}  // namespace pallax::mcp
