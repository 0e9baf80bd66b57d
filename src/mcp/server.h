// A small, generic MCP server (JSON-RPC 2.0 over a line transport). It knows the protocol,
// not the tools: the embedder registers request handlers and an initialize hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "mcp/jsonrpc.h"
#include "mcp/response.h"
#include "mcp/revision.h"
#include "mcp/transport.h"
#include "wire/json_value.h"

namespace pallax::mcp {

/// The handler was cancelled: the request gets no response at all.
struct Cancelled {};

/// A result object (its members are written in key order), an error, or no response.
using HandlerResult = std::variant<AgentValue, RpcError, Cancelled>;

/// One request in flight. Every member runs on the loop that serves it. The handler (or whatever
/// it hands the request to) answers exactly once, with respond() or respondWith(); later
/// answers are ignored.
class Request {
 public:
  struct State;
  explicit Request(std::shared_ptr<State> state) : state_(std::move(state)) {}

  const AgentValue& params() const;
  /// The rules the request is served by: the handshake era's or the current revision's.
  Era era() const;
  /// The client as a request of the current revision names itself (its `_meta` clientInfo),
  /// or null when it does not.
  const AgentValue* clientInfo() const;

  void respond(HandlerResult result) const;
  /// Answers with a result that `write(ResultWriter&)` writes member by member, in ascending
  /// key order, straight into the response line.
  template <class Write>
  void respondWith(Write&& write) const {
    respondWriting(&write, [](void* function, ResultWriter& writer) {
      (*static_cast<std::remove_reference_t<Write>*>(function))(writer);
    });
  }
  /// Runs `hook` when the client cancels this request, or at once when it already has. Runs at
  /// most once, and not after an answer.
  void onCancel(std::function<void()> hook) const;
  /// Tells the client that the request is under way: a notifications/progress with `message`
  /// and a progress one more than the last, for the progressToken of the request's `_meta`.
  /// Nothing for a request without a token, nor once it is answered or cancelled.
  void progress(std::string_view message) const;

 private:
  void respondWriting(void* write, void (*call)(void* write, ResultWriter& writer)) const;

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

/// How long a client may keep a result of the current revision before it asks again, and
/// whether anyone may share it ("public") or only the client that asked ("private").
struct CacheHint {
  std::int64_t ttlMs = 0;
  bool shared = false;
};

/// What the server says of itself: in the initialize result, in the current revision's
/// server/discover result, and in the `_meta` of every result of the current revision.
struct ServerSetup {
  ServerIdentity identity;
  /// The whole capabilities object.
  AgentValue capabilities;
  /// The cache hint of server/discover, whose result holds the identity and capabilities.
  CacheHint discovery;
};

/// A request method, as the embedder registers it.
struct Method {
  RequestHandler handler;
  /// The cache hint that the method's results carry in the current revision; none for a
  /// result that is not to be cached.
  std::optional<CacheHint> cache = std::nullopt;
  /// Whether the handler may keep a request to answer it later, as a call that waits on
  /// something else does; such requests count against kMaxRequestsInFlight. Other handlers
  /// answer before they return.
  bool answersLater = false;
};

/// How much output may wait for the client before the server takes no more input.
inline constexpr std::size_t kOutputBacklog = std::size_t{16} << 20;
/// How many requests may wait for their answers at once. Each holds its params and whatever
/// its handler keeps (a call waiting on the application holds its request line there too):
/// some 2 KB, so that all of them take a few MB at most, while no client keeps anywhere near
/// so many calls waiting. A request beyond it is refused at once (tooManyRequests), and the
/// input goes on being read, so that pings and cancellations are always served.
inline constexpr std::size_t kMaxRequestsInFlight = 4096;

class Server {
 public:
  /// Handlers and hooks run on the loop of the transport served.
  explicit Server(ServerSetup setup, std::size_t outputBacklog = kOutputBacklog);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Registers a request method, served in both eras, replacing any other of that name,
  /// built-in ones included.
  void handle(std::string name, Method method);
  void onInitialize(InitializeHook hook);
  void onBacklog(BacklogHook hook);

  /// Serves `transport` on its loop, from now on: each line is dispatched as it is read, and
  /// the answers of a turn of the loop go out together. Once the input has ended, the requests
  /// still in flight are dropped (they get no response), what was answered is written for a
  /// second at most, the transport lets its descriptors go, and `served` runs on the loop. Once
  /// per server; the transport must outlive serving.
  void serve(LineTransport& transport, std::function<void()> served);

  /// The serving state, defined in server.cc; public only so that a Request can reach it.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pallax::mcp
