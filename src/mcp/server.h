// A small, generic MCP server (JSON-RPC 2.0 over a line transport). It knows the protocol,
// not the tools: the embedder registers request handlers and an initialize hook.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mcp/transport.h"
#include "wire/json_value.h"

namespace pallax::mcp {

/// The JSON-RPC error codes, named once.
enum class ErrorCode : int {
  parseError = -32700,
  invalidRequest = -32600,
  methodNotFound = -32601,
  invalidParams = -32602,
  internalError = -32603,
};

/// A handler's refusal: written as {code, message: text[": " detail], data: {detail}}.
struct RpcError {
  ErrorCode code;
  std::optional<std::string> detail;
};

/// The handler was cancelled: the request gets no response at all.
struct Cancelled {};

/// A result that is written when its response line is written, on the server's writer thread,
/// so that the thread that answers does not pay for writing a large result. `write` appends
/// the result as compact JSON with keys sorted and "/" unescaped; when it returns false, the
/// request is answered with an internal error instead.
struct DeferredResult {
  std::function<bool(std::string& out)> write;
  /// About how many bytes `write` appends, when known: room is made for them at once, and
  /// they count toward the output that may wait for the client.
  std::size_t bytes = 0;
};

using HandlerResult = std::variant<AgentValue, RpcError, Cancelled, DeferredResult>;

/// One request in flight. The handler (or whatever it hands the request to) calls
/// respond() exactly once, from any thread; later calls are ignored.
class Request {
 public:
  struct State;
  explicit Request(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const AgentValue& params() const;
  void respond(HandlerResult result) const;
  /// Runs `hook` when the client cancels this request (on the reading thread), or at once
  /// when it already has. Runs at most once, and not after respond().
  void onCancel(std::function<void()> hook) const;

 private:
  std::shared_ptr<State> state_;
};

using RequestHandler = std::function<void(const Request& request)>;
/// Called with the client's `clientInfo` and `capabilities` before `initialize` is answered.
using InitializeHook =
    std::function<void(const AgentValue& clientInfo, const AgentValue& capabilities)>;

struct ServerIdentity {
  std::string name;
  std::string version;
  std::optional<std::string> title;
};

class Server {
 public:
  /// `capabilities` is the whole capabilities object of the initialize result.
  Server(ServerIdentity identity, AgentValue capabilities);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Registers the handler of a request method, replacing any other, built-in ones included.
  void handle(std::string method, RequestHandler handler);
  void onInitialize(InitializeHook hook);

  /// Serves `transport` on the calling thread until its input ends; once per server.
  /// Handlers run on this thread. Responses are written by a writer thread of the server's
  /// own, one whole line each.
  void serve(LineTransport& transport);
  /// The same, with the reading and the handlers on `loop`, whose one thread runs it, while
  /// the calling thread waits for the input to end: input is read when `loop` finds it ready,
  /// and responses given on `loop`'s thread are written there, as far as the client takes them
  /// at once, when the step that gave them ends. A transport whose input cannot be watched is
  /// read on the calling thread as by serve(transport).
  void serve(LineTransport& transport, asio::io_context& loop);

  /// Ends serving, after serve() has returned: lines already answered are still written (for
  /// a short while at most), requests still in flight get no response, then the transport is
  /// closed. The destructor stops a server that was not stopped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pallax::mcp
