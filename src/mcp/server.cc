#include "mcp/server.h"

#include <algorithm>
#include <array>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mcp/outbox.h"
#include "wire/json_writer.h"

namespace pallax::mcp {
namespace {

/// The protocol versions this server speaks; the first is the one offered to a client that
/// asks for another.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                               "2025-03-26", "2024-11-05"};

/// How much input may wait for the loop before the reading thread waits too.
constexpr std::size_t kInputBacklog = std::size_t{1} << 20;

/// How long stop() keeps writing responses that were already queued.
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
    auto known = std::find(kProtocolVersions.begin(), kProtocolVersions.end(), *version);
    if (known != kProtocolVersions.end()) return *known;
  }
  return kProtocolVersions.front();
}

/// The lines read and not yet taken by the loop, handed from the reading thread to the loop.
/// The reader waits while too much waits here; the end of input is an entry of its own, so
/// that the loop sees it after every line before it.
class Inbox {
 public:
  /// Queues a line, or the end of input when `line` is none; true when the queue was empty,
  /// so that the loop must be told. Waits while the queue holds more than kInputBacklog.
  bool put(std::optional<InputLine> line) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return bytes_ <= kInputBacklog || closed_; });
    if (closed_) return false;
    bytes_ += line ? line->text.size() : 0;
    entries_.push_back(std::move(line));
    return entries_.size() == 1;
  }

  /// The next entry, if any: a line, or none for the end of input.
  std::optional<std::optional<InputLine>> take() {
    std::lock_guard lock(mutex_);
    if (entries_.empty()) return std::nullopt;
    std::optional<InputLine> line = std::move(entries_.front());
    entries_.pop_front();
    const bool wasFull = bytes_ > kInputBacklog;
    bytes_ -= line ? line->text.size() : 0;
    if (wasFull && bytes_ <= kInputBacklog) room_.notify_one();
    if (!line) {
      ended_ = true;
      room_.notify_one();
    }
    return line;
  }

  /// Waits until the loop has taken the end of input, or the inbox is closed.
  void awaitEnd() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return ended_ || closed_; });
  }

  /// Drops what waits; from now on nothing is queued and nobody waits.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    entries_.clear();
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;  ///< room was made, the end was taken, or the inbox closed
  std::deque<std::optional<InputLine>> entries_;
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace

/// Everything below but the inbox, the outbox and `loop` is touched on the loop only.
struct Server::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& context, std::size_t backlog) : loop(context), outputBacklog(backlog) {}

  void pump();
  void dispatch(InputLine input);
  void call(Message& message);
  void cancel(const AgentValue& params);
  void initialize(const Request& request);
  AgentValue initializeResult(const AgentValue& params) const;
  /// Queues a line for the client, and tells the embedder when the output has become full.
  void send(std::string line);
  void drained();
  void complete(Request::State& request, HandlerResult result);
  void closeRequests();

  asio::io_context& loop;
  const std::size_t outputBacklog;
  ServerIdentity identity;
  AgentValue capabilities;
  /// Every request method, the built-in ones included, keyed by name.
  std::unordered_map<std::string, RequestHandler> handlers;
  InitializeHook initializeHook;
  BacklogHook backlogHook;

  Inbox inbox;
  std::unique_ptr<Outbox> outbox;  ///< set by serve() before any line reaches the loop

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
  bool responded = false;
  bool cancelled = false;          ///< the client cancelled the request
  std::function<void()> onCancel;  ///< the hook, until it runs or is dropped
};

// Request

const AgentValue& Request::params() const { return state_->params; }

void Request::respond(HandlerResult result) const {
  if (std::exchange(state_->responded, true)) return;
  // Released first: the hook may hold what holds this request.
  state_->onCancel = nullptr;
  if (std::shared_ptr<Server::Impl> server = state_->server.lock())
    server->complete(*state_, std::move(result));
}

void Request::onCancel(std::function<void()> hook) const {
  if (state_->responded) return;
  if (state_->cancelled) return hook();
  state_->onCancel = std::move(hook);
}

// Server::Impl

void Server::Impl::pump() {
  while (!stopped && !full && inFlight.size() < kMaxRequestsInFlight) {
    std::optional<std::optional<InputLine>> entry = inbox.take();
    if (!entry || !*entry) return;  // nothing more for now, or the end of input
    dispatch(std::move(**entry));
  }
}

void Server::Impl::dispatch(InputLine input) {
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

void Server::Impl::call(Message& message) {
  auto handler = handlers.find(message.method);
  if (handler == handlers.end()) {
    send(errorLine(message.id, {ErrorCode::methodNotFound, std::move(message.method)}));
    return;
  }
  auto state = std::make_shared<Request::State>();
  state->server = weak_from_this();
  state->key = idKey(message.id);
  state->id = std::move(message.id);
  state->params = std::move(message.params);
  inFlight.emplace(state->key, state);
  handler->second(Request(std::move(state)));
}

void Server::Impl::cancel(const AgentValue& params) {
  const AgentValue& id = memberOf(params, "requestId");
  if (!id.asString() && id.kind() != AgentValue::Kind::integer) return;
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

AgentValue Server::Impl::initializeResult(const AgentValue& params) const {
  AgentValue serverInfo(AgentValue::Object{{"name", identity.name}});
  if (identity.title) serverInfo.set("title", *identity.title);
  serverInfo.set("version", identity.version);
  return AgentValue(AgentValue::Object{
      {"protocolVersion", protocolVersionFor(memberOf(params, "protocolVersion"))},
      {"capabilities", capabilities},
      {"serverInfo", std::move(serverInfo)},
  });
}

void Server::Impl::send(std::string line) {
  if (stopped || !outbox) return;
  outbox->push(std::move(line));
  if (!full && outbox->full()) {
    full = true;
    if (backlogHook) backlogHook(true);
  }
}

void Server::Impl::drained() {
  if (!full || stopped || outbox->full()) return;
  full = false;
  if (backlogHook) backlogHook(false);
  pump();
}

void Server::Impl::complete(Request::State& request, HandlerResult result) {
  auto [first, last] = inFlight.equal_range(request.key);
  auto entry =
      std::find_if(first, last, [&](const auto& item) { return item.second.get() == &request; });
  if (entry == last) return;  // dropped by stop()
  std::shared_ptr<Request::State> held = std::move(entry->second);
  inFlight.erase(entry);
  // Input held back for room in the table goes on, once this answer is sent.
  if (inFlight.size() == kMaxRequestsInFlight - 1) {
    asio::post(loop, [weak = weak_from_this()] {
      if (std::shared_ptr<Impl> self = weak.lock()) self->pump();
    });
  }

  if (std::holds_alternative<Cancelled>(result)) return;
  if (const RpcError* error = std::get_if<RpcError>(&result))
    return send(errorLine(request.id, *error));
  if (const ResultJSON* json = std::get_if<ResultJSON>(&result))
    return send(resultLine(request.id, json->text));
  std::string text;
  if (!writeJSON(std::get<AgentValue>(result), kClientStyle, text)) {
    return send(errorLine(request.id,
                          {ErrorCode::internalError, "The result could not be written as JSON."}));
  }
  send(resultLine(request.id, text));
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

Server::Server(ServerIdentity identity, AgentValue capabilities, asio::io_context& loop,
               std::size_t outputBacklog)
    : impl_(std::make_shared<Impl>(loop, outputBacklog)) {
  impl_->identity = std::move(identity);
  impl_->capabilities = std::move(capabilities);
  Impl* impl = impl_.get();
  impl_->handlers["initialize"] = [impl](const Request& request) { impl->initialize(request); };
  impl_->handlers["ping"] = [](const Request& request) {
    request.respond(AgentValue::emptyObject());
  };
}

Server::~Server() { stop(); }

void Server::handle(std::string method, RequestHandler handler) {
  impl_->handlers[std::move(method)] = std::move(handler);
}

void Server::onInitialize(InitializeHook hook) { impl_->initializeHook = std::move(hook); }

void Server::onBacklog(BacklogHook hook) { impl_->backlogHook = std::move(hook); }

void Server::serve(std::shared_ptr<LineTransport> transport) {
  std::weak_ptr<Impl> weak = impl_;
  asio::io_context& loop = impl_->loop;
  auto onLoop = [&loop, weak](void (Impl::*step)()) {
    asio::post(loop, [weak, step] {
      if (std::shared_ptr<Impl> impl = weak.lock()) (impl.get()->*step)();
    });
  };
  impl_->outbox = std::make_unique<Outbox>(transport, impl_->outputBacklog,
                                           [onLoop] { onLoop(&Impl::drained); });
  // The loop is told only when the inbox was empty: otherwise it is still taking lines, or
  // waits for the output to drain and takes them then.
  while (std::optional<InputLine> line = transport->readLine()) {
    if (impl_->inbox.put(std::move(line))) onLoop(&Impl::pump);
  }
  if (impl_->inbox.put(std::nullopt)) onLoop(&Impl::pump);
  impl_->inbox.awaitEnd();
}

void Server::stop() {
  if (!impl_) return;
  std::promise<void> closed;
  asio::dispatch(impl_->loop, [impl = impl_, &closed] {
    impl->closeRequests();
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->inbox.close();
  if (impl_->outbox) impl_->outbox->finish(kStopGrace);
  impl_.reset();
}

}  // namespace pallax::mcp
