// A small, generic MCP server (JSON-RPC 2.0 over a line transport). It knows the protocol,
// not the tools: the embedder registers request handlers and an initialize hook.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mcp/jsonrpc.h"
#include "mcp/transport.h"
#include "wire/json_value.h"

namespace pallax::mcp {

/// A result already written as compact JSON in the client's form: keys sorted, "/" as itself.
struct ResultJSON {
  std::string text;
};

/// The handler was cancelled: the request gets no response at all.
struct Cancelled {};

using HandlerResult = std::variant<AgentValue, ResultJSON, RpcError, Cancelled>;

/// One request in flight. Every member runs on the server's loop. The handler (or whatever
/// it hands the request to) calls respond() exactly once; later calls are ignored.
class Request {
 public:
  struct State;
  explicit Request(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const AgentValue& params() const;
  void respond(HandlerResult result) const;
  /// Runs `hook` when the client cancels this request, or at once when it already has. Runs at
  /// most once, and not after respond().
  void onCancel(std::function<void()> hook) const;

 private:
  std::shared_ptr<State> state_;
};

using RequestHandler = std::function<void(const Request& request)>;
/// Called with the client's `clientInfo` and `capabilities` before `initialize` is answered.
using InitializeHook =
    std::function<void(const AgentValue& clientInfo, const AgentValue& capabilities)>;
/// Called with true when the output waiting for the client passes the backlog limit, and with
/// false once it has drained below it again.
using BacklogHook = std::function<void(bool full)>;

struct ServerIdentity {
  std::string name;
  std::string version;
  std::optional<std::string> title;
};

/// How much output may wait for the client before the server takes no more input.
inline constexpr std::size_t kOutputBacklog = std::size_t{16} << 20;
/// How many requests may be in flight before the server takes no more input: each holds its
/// params and whatever its handler keeps, so a client that sends without end cannot make
/// their number, and the memory they take, grow without bound.
inline constexpr std::size_t kMaxRequestsInFlight = 4096;

class Server {
 public:
  /// `capabilities` is the whole capabilities object of the initialize result. Handlers and
  /// hooks run on `loop`, which one thread runs and which must outlive the server.
  Server(ServerIdentity identity, AgentValue capabilities, asio::io_context& loop,
         std::size_t outputBacklog = kOutputBacklog);
  /// Stops a server that was not stopped.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Registers the handler of a request method, replacing any other, built-in ones included.
  void handle(std::string method, RequestHandler handler);
  void onInitialize(InitializeHook hook);
  void onBacklog(BacklogHook hook);

  /// Serves `transport`: reads its input on the calling thread and hands each line to the
  /// loop; returns once the input has ended and the loop has dispatched its last line. Once
  /// per server.
  void serve(std::shared_ptr<LineTransport> transport);

  /// Ends serving, after serve() has returned: requests still in flight get no response, and
  /// the lines already answered are still written for a short while at most. Not on the
  /// loop's thread.
  void stop();

  /// The serving state, defined in server.cc; public only so that a Request can reach it.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pallax::mcp
