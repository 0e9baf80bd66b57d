#include "mcp/server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/response.h"
#include "wire/json_writer.h"

namespace pallax::mcp {
namespace {

/// How long the transport keeps writing, once serving has ended, what was answered.
constexpr std::chrono::milliseconds kStopGrace(1000);

/// A line that holds no message at all; it is skipped like the whitespace between messages.
bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

const AgentValue& memberOf(const AgentValue& object, std::string_view key) {
  static const AgentValue kAbsent;
  const AgentValue* member = object.find(key);
  return member ? *member : kAbsent;
}

std::string_view protocolVersionFor(const AgentValue& requested) {
  if (const std::string* version = requested.asString()) {
    auto known = std::find(kHandshakeVersions.begin(), kHandshakeVersions.end(), *version);
    if (known != kHandshakeVersions.end()) return *known;
  }
  return kHandshakeVersions.front();
}

/// The members that every result of the current revision carries, and those of a result that
/// may be cached, in key order; the values are JSON text kept by whoever holds the list.
class AddedMembers {
 public:
  AddedMembers(std::string_view serverMeta, std::optional<CacheHint> cache) {
    if (cache) {
      ttl_ = std::to_string(cache->ttlMs);
      members_ = {{{"_meta", serverMeta},
                   {"cacheScope", cache->shared ? R"("public")" : R"("private")"},
                   {"resultType", R"("complete")"},
                   {"ttlMs", ttl_}}};
      count_ = 4;
    } else {
      members_ = {{{"_meta", serverMeta}, {"resultType", R"("complete")"}}};
      count_ = 2;
    }
  }
  AddedMembers(const AddedMembers&) = delete;
  AddedMembers& operator=(const AddedMembers&) = delete;

  std::span<const AddedMember> span() const { return {members_.data(), count_}; }

 private:
  std::string ttl_;
  std::array<AddedMember, 4> members_{};
  std::size_t count_ = 0;
};

/// A request's progressToken, a string or an integer, or null.
AgentValue progressTokenOf(const AgentValue& params) {
  const AgentValue* meta = params.find("_meta");
  const AgentValue* token = meta ? meta->find("progressToken") : nullptr;
  if (!token || !isValidId(*token)) return {};
  return *token;
}

/// {name, title, version}: the server's identity, as initialize and every result of the
/// current revision give it.
AgentValue serverInfoOf(const ServerIdentity& identity) {
  AgentValue info(AgentValue::Object{{"name", identity.name}});
  if (identity.title) info.set("title", *identity.title);
  info.set("version", identity.version);
  return info;
}

/// {"io.modelcontextprotocol/serverInfo": {name, title, version}}, as a result's `_meta`.
std::string serverMetaOf(const ServerIdentity& identity) {
  AgentValue meta(AgentValue::Object{{std::string(kServerInfoKey), serverInfoOf(identity)}});
  return toJSON(meta, kClientStyle);
}

/// The detail of the refusal of a request beyond kMaxRequestsInFlight.
std::string tooManyRequestsDetail() {
  return std::to_string(kMaxRequestsInFlight) +
         " requests are waiting for their answers; send it again once one is answered.";
}

}  // namespace

/// Everything here is touched on the loop only.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  /// A registered method, with the members its current-revision results carry.
  struct Entry {
    Entry(Method registered, std::string_view serverMeta)
        : method(std::move(registered)), added(serverMeta, method.cache) {}
    Method method;
    AddedMembers added;
  };

  Impl(ServerSetup serverSetup, std::size_t backlog)
      : outputBacklog(backlog),
        setup(std::move(serverSetup)),
        serverMeta(serverMetaOf(setup.identity)),
        currentAdded(serverMeta, std::nullopt),
        discoveryAdded(serverMeta, setup.discovery) {}

  void dispatch(const FramedLine& input);
  /// Requests in flight are dropped, unanswered, and what was answered is written.
  void endServing(std::function<void()> served);
  void call(Message& message);
  void cancel(const AgentValue& params);

  /// A method that the server answers itself, in one era.
  struct BuiltIn {
    std::string_view name;
    Era era;
    void (Impl::*run)(const Request& request);
    bool cached = false;  ///< its results carry the discovery's cache hint
  };
  static const BuiltIn* builtInNamed(std::string_view name, Era era);
  void initialize(const Request& request);
  void ping(const Request& request);
  void discover(const Request& request);
  void discoverWithoutRevision(const Request& request);
  AgentValue initializeResult(const AgentValue& params) const;
  /// Queues a line for the client; once the output is full, no input is taken and the
  /// embedder is told.
  void send(std::string line);
  /// A write has ended: once the output has drained, input is taken again.
  void written();
  /// Takes `request` out of the table; false when it was answered or dropped already.
  bool release(Request::State& request);
  void complete(Request::State& request, HandlerResult result);
  void closeRequests();

  const std::size_t outputBacklog;
  const ServerSetup setup;
  /// The `_meta` of every current-revision result: the server's identity.
  const std::string serverMeta;
  const AddedMembers currentAdded;
  const AddedMembers discoveryAdded;
  /// The registered methods, keyed by name; node-based, so that entries stay where they are.
  std::unordered_map<std::string, Entry> methods;
  InitializeHook initializeHook;
  BacklogHook backlogHook;

  LineTransport* transport = nullptr;  ///< while serving

  bool initialized = false;
  bool full = false;  ///< the output is past the backlog: no input is taken
  bool stopped = false;
  /// Several requests may share an id; a client should not send such, but none is lost.
  std::unordered_multimap<std::string, std::shared_ptr<Request::State>> inFlight;
};

struct Request::State {
  std::weak_ptr<Server::Impl> server;
  AgentValue id;
  std::string key;  ///< idKey(id)
  AgentValue params;
  Era era = Era::handshake;
  /// What a result carries besides its own members: nothing in the handshake era.
  std::span<const AddedMember> added;
  AgentValue progressToken;  ///< null when the request asks for no progress
  std::int64_t progress = 0;
  bool responded = false;
  bool cancelled = false;          ///< the client cancelled the request
  std::function<void()> onCancel;  ///< the hook, until it runs or is dropped
};

const Server::Impl::BuiltIn* Server::Impl::builtInNamed(std::string_view name, Era era) {
  // The handshake era pings and initializes; the current revision has neither, and discovers.
  static constexpr BuiltIn kBuiltIns[] = {
      {"initialize", Era::handshake, &Impl::initialize},
      {"ping", Era::handshake, &Impl::ping},
      {"server/discover", Era::current, &Impl::discover, true},
      {"server/discover", Era::handshake, &Impl::discoverWithoutRevision},
  };
  for (const BuiltIn& builtIn : kBuiltIns) {
    if (builtIn.name == name && builtIn.era == era) return &builtIn;
  }
  return nullptr;
}

// Request

const AgentValue& Request::params() const { return state_->params; }

Era Request::era() const { return state_->era; }

const AgentValue* Request::clientInfo() const {
  if (state_->era != Era::current) return nullptr;
  const AgentValue* meta = state_->params.find("_meta");
  return meta ? meta->find(kClientInfoKey) : nullptr;
}

void Request::respond(HandlerResult result) const {
  if (std::exchange(state_->responded, true)) return;
  // Released first: the hook may hold what holds this request.
  state_->onCancel = nullptr;
  if (std::shared_ptr<Server::Impl> server = state_->server.lock())
    server->complete(*state_, std::move(result));
}

void Request::respondWriting(void* write, void (*call)(void* write, ResultWriter& writer)) const {
  if (std::exchange(state_->responded, true)) return;
  state_->onCancel = nullptr;
  std::shared_ptr<Server::Impl> server = state_->server.lock();
  if (!server || !server->release(*state_)) return;
  std::string line;
  line.reserve(512);  // most results fit; a large one makes room for itself once
  ResultWriter writer(state_->id, state_->added, line);
  call(write, writer);
  writer.finish();
  server->send(std::move(line));
}

void Request::onCancel(std::function<void()> hook) const {
  if (state_->responded) return;
  if (state_->cancelled) return hook();
  state_->onCancel = std::move(hook);
}

void Request::progress(std::string_view message) const {
  if (state_->responded || state_->cancelled || state_->progressToken.isNull()) return;
  if (std::shared_ptr<Server::Impl> server = state_->server.lock())
    server->send(progressLine(state_->progressToken, ++state_->progress, message));
}

// Server::Impl

void Server::Impl::dispatch(const FramedLine& input) {
  if (input.overlong) {
    send(errorLine(nullptr, {ErrorCode::parseError, "The line is too long."}));
    return;
  }
  if (isBlank(input.text)) return;
  Message message = readMessage(input.text);
  switch (message.kind) {
    case Message::Kind::request:
      call(message);
      break;
    case Message::Kind::notification:
      if (message.method == "notifications/cancelled") cancel(message.params);
      break;
    case Message::Kind::response:
      break;
    case Message::Kind::invalid:
      send(errorLine(message.id, message.error));
      break;
  }
}

void Server::Impl::endServing(std::function<void()> served) {
  closeRequests();
  transport->finish(kStopGrace, std::move(served));
}

void Server::Impl::call(Message& message) {
  Outcome<Era, RpcError> era = eraOf(message.params);
  if (!era) return send(errorLine(message.id, era.error()));
  auto entry = methods.find(message.method);
  const BuiltIn* builtIn = entry == methods.end() ? builtInNamed(message.method, *era) : nullptr;
  if (entry == methods.end() && !builtIn) {
    send(errorLine(message.id, {ErrorCode::methodNotFound, std::move(message.method)}));
    return;
  }

  if (entry != methods.end() && entry->second.method.answersLater &&
      inFlight.size() >= kMaxRequestsInFlight) {
    send(errorLine(message.id, {ErrorCode::tooManyRequests, tooManyRequestsDetail()}));
    return;
  }

  auto state = std::make_shared<Request::State>();
  state->server = weak_from_this();
  state->key = idKey(message.id);
  state->id = std::move(message.id);
  state->era = *era;
  if (*era == Era::current) {
    state->added = entry != methods.end() ? entry->second.added.span()
                   : builtIn->cached      ? discoveryAdded.span()
                                          : currentAdded.span();
  }
  state->progressToken = progressTokenOf(message.params);
  state->params = std::move(message.params);
  inFlight.emplace(state->key, state);
  const Request request(std::move(state));
  if (builtIn) {
    (this->*builtIn->run)(request);
  } else {
    entry->second.method.handler(request);
  }
}

void Server::Impl::cancel(const AgentValue& params) {
  const AgentValue& id = memberOf(params, "requestId");
  if (!isValidId(id)) return;
  std::vector<std::function<void()>> hooks;
  auto [first, last] = inFlight.equal_range(idKey(id));
  for (auto entry = first; entry != last; ++entry) {
    Request::State& request = *entry->second;
    if (request.cancelled) continue;
    request.cancelled = true;
    if (request.onCancel) hooks.push_back(std::exchange(request.onCancel, nullptr));
  }
  // Run once the table is left alone: a hook may respond at once.
  for (auto& hook : hooks) hook();
}

void Server::Impl::initialize(const Request& request) {
  if (initialized) {
    request.respond(RpcError{ErrorCode::invalidRequest, "Server is already initialized"});
    return;
  }
  initialized = true;
  const AgentValue& params = request.params();
  if (initializeHook)
    initializeHook(memberOf(params, "clientInfo"), memberOf(params, "capabilities"));
  request.respond(initializeResult(params));
}

void Server::Impl::ping(const Request& request) { request.respond(AgentValue::emptyObject()); }

void Server::Impl::discover(const Request& request) {
  request.respond(AgentValue(AgentValue::Object{
      {"supportedVersions", AgentValue::Array{AgentValue(kCurrentRevision)}},
      {"capabilities", setup.capabilities},
  }));
}

void Server::Impl::discoverWithoutRevision(const Request& request) {
  request.respond(RpcError{ErrorCode::invalidParams,
                           "The _meta of server/discover names no protocol version."});
}

AgentValue Server::Impl::initializeResult(const AgentValue& params) const {
  return AgentValue(AgentValue::Object{
      {"protocolVersion", protocolVersionFor(memberOf(params, "protocolVersion"))},
      {"capabilities", setup.capabilities},
      {"serverInfo", serverInfoOf(setup.identity)},
  });
}

void Server::Impl::send(std::string line) {
  if (stopped || !transport) return;
  transport->send(std::move(line));
  if (!full && transport->waiting() > outputBacklog) {
    full = true;
    transport->holdInput(true);
    if (backlogHook) backlogHook(true);
  }
}

void Server::Impl::written() {
  if (!full || stopped || transport->waiting() > outputBacklog) return;
  full = false;
  if (backlogHook) backlogHook(false);
  transport->holdInput(false);
}

bool Server::Impl::release(Request::State& request) {
  auto [first, last] = inFlight.equal_range(request.key);
  auto entry =
      std::find_if(first, last, [&](const auto& item) { return item.second.get() == &request; });
  if (entry == last) return false;  // dropped when serving ended (closeRequests)
  std::shared_ptr<Request::State> held = std::move(entry->second);
  inFlight.erase(entry);
  return true;
}

void Server::Impl::complete(Request::State& request, HandlerResult result) {
  if (!release(request) || std::holds_alternative<Cancelled>(result)) return;
  if (const RpcError* error = std::get_if<RpcError>(&result))
    return send(errorLine(request.id, *error));
  std::optional<std::string> line =
      resultLine(request.id, std::get<AgentValue>(result), request.added);
  if (!line) {
    return send(errorLine(request.id,
                          {ErrorCode::internalError, "The result could not be written as JSON."}));
  }
  send(std::move(*line));
}

void Server::Impl::closeRequests() {
  stopped = true;
  // Each request counts as answered: a later respond() or onCancel() does nothing, and a hook
  // that holds its own request is let go, or the two would keep each other alive.
  for (auto& [key, request] : std::exchange(inFlight, {})) {
    request->responded = true;
    request->onCancel = nullptr;
  }
}

// Server

Server::Server(ServerSetup setup, std::size_t outputBacklog)
    : impl_(std::make_shared<Impl>(std::move(setup), outputBacklog)) {}

Server::~Server() = default;

void Server::handle(std::string name, Method method) {
  impl_->methods.erase(name);
  impl_->methods.try_emplace(std::move(name), std::move(method), impl_->serverMeta);
}

void Server::onInitialize(InitializeHook hook) { impl_->initializeHook = std::move(hook); }

void Server::onBacklog(BacklogHook hook) { impl_->backlogHook = std::move(hook); }

void Server::serve(LineTransport& transport, std::function<void()> served) {
  impl_->transport = &transport;
  std::weak_ptr<Impl> weak = impl_;
  transport.start(
      [weak](const FramedLine& line) {
        if (std::shared_ptr<Impl> impl = weak.lock()) impl->dispatch(line);
      },
      [weak, served = std::move(served)]() mutable {
        if (std::shared_ptr<Impl> impl = weak.lock()) impl->endServing(std::move(served));
      },
      [weak] {
        if (std::shared_ptr<Impl> impl = weak.lock()) impl->written();
      });
}

}  // namespace pallax::mcp
