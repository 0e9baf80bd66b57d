#include "mcp/server.h"

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mcp/in_flight.h"
#include "mcp/jsonrpc.h"
#include "mcp/outbox.h"

namespace pallax::mcp {
namespace {

/// The protocol versions this server speaks; the first is the one offered to a client that
/// asks for another.
constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18",
                                                               "2025-03-26", "2024-11-05"};

/// How much output may wait for the client before the server stops reading its input.
constexpr std::size_t kOutboxBacklog = 16 * 1024 * 1024;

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

}  // namespace

struct Server::Impl {
  ServerIdentity identity;
  AgentValue capabilities;
  /// Every request method, the built-in ones included, keyed by name.
  std::unordered_map<std::string, RequestHandler> handlers;
  InitializeHook initializeHook;
  bool initialized = false;  ///< touched by the thread that reads only

  std::shared_ptr<Outbox> outbox;  ///< present while serving
  std::shared_ptr<InFlight> inFlight;

  /// Serving on a loop: every member below but the end's is touched on the loop only.
  struct OnLoop {
    OnLoop(asio::io_context& context, LineTransport& served) : loop(context), transport(served) {}

    asio::io_context& loop;
    LineTransport& transport;
    /// Watches the transport's input, on the loop's own executor.
    std::optional<asio::posix::basic_stream_descriptor<asio::io_context::executor_type>> input;
    std::vector<InputLine> lines;  ///< read, and not all dispatched yet
    std::size_t next = 0;
    bool inputOpen = true;

    enum class End { none, refused, ended };
    std::mutex mutex;
    std::condition_variable changed;
    End end = End::none;  ///< under mutex
  };
  std::unique_ptr<OnLoop> onLoop;

  /// Reads and dispatches on the calling thread until the input ends.
  void readHere(LineTransport& transport);
  void beginOnLoop();
  void awaitInput();
  void readInput();
  void dispatchRead();
  void endOnLoop(OnLoop::End end);

  void dispatch(InputLine input);
  void call(Message& message);
  void cancel(const AgentValue& params);
  void initialize(const Request& request);
  AgentValue initializeResult(const AgentValue& params) const;
};

void Server::Impl::dispatch(InputLine input) {
  if (input.overlong) {
    outbox->push(errorLine(nullptr, {ErrorCode::parseError, "The line is too long."}));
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
      outbox->push(errorLine(message.id, message.error));
      break;
  }
}

void Server::Impl::call(Message& message) {
  auto handler = handlers.find(message.method);
  if (handler == handlers.end()) {
    outbox->push(errorLine(message.id, {ErrorCode::methodNotFound, std::move(message.method)}));
    return;
  }
  auto state =
      std::make_shared<Request::State>(inFlight, std::move(message.id), std::move(message.params));
  inFlight->add(state);
  handler->second(Request(std::move(state)));
}

void Server::Impl::cancel(const AgentValue& params) {
  const AgentValue& id = memberOf(params, "requestId");
  if (id.asString() || id.kind() == AgentValue::Kind::integer) inFlight->cancel(idKey(id));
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

Server::Server(ServerIdentity identity, AgentValue capabilities) : impl_(std::make_unique<Impl>()) {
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

void Server::serve(LineTransport& transport) {
  impl_->outbox = std::make_shared<Outbox>(transport);
  impl_->inFlight = std::make_shared<InFlight>(impl_->outbox);
  impl_->readHere(transport);
}

void Server::serve(LineTransport& transport, asio::io_context& loop) {
  impl_->outbox = std::make_shared<Outbox>(transport, &loop);
  impl_->inFlight = std::make_shared<InFlight>(impl_->outbox);
  if (transport.inputDescriptor() >= 0) {
    impl_->onLoop.reset(new Impl::OnLoop{loop, transport});
    Impl::OnLoop& state = *impl_->onLoop;
    asio::post(loop, [impl = impl_.get()] { impl->beginOnLoop(); });
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return state.end != Impl::OnLoop::End::none; });
    if (state.end == Impl::OnLoop::End::ended) return;
  }
  // The reactor refuses this input (a regular file, say), which never makes a read wait.
  impl_->readHere(transport);
}

void Server::Impl::readHere(LineTransport& transport) {
  while (std::optional<InputLine> line = transport.readLine()) {
    outbox->waitBelow(kOutboxBacklog);
    dispatch(std::move(*line));
  }
}

void Server::Impl::beginOnLoop() {
  asio::error_code error;
  onLoop->input.emplace(onLoop->loop);
  onLoop->input->assign(onLoop->transport.inputDescriptor(), error);
  if (error) return endOnLoop(OnLoop::End::refused);
  awaitInput();
}

void Server::Impl::awaitInput() {
  onLoop->input->async_wait(asio::posix::stream_descriptor::wait_read,
                            [this](const asio::error_code& error) {
                              // The reactor takes a regular file but cannot wait on it: such
                              // input is read on the serving thread instead.
                              if (error == asio::error::operation_not_supported)
                                return endOnLoop(OnLoop::End::refused);
                              if (error) return endOnLoop(OnLoop::End::ended);
                              readInput();
                            });
}

void Server::Impl::readInput() {
  onLoop->lines.clear();
  onLoop->next = 0;
  onLoop->inputOpen = onLoop->transport.readAvailable(onLoop->lines);
  dispatchRead();
}

void Server::Impl::dispatchRead() {
  while (onLoop->next < onLoop->lines.size()) {
    if (outbox->above(kOutboxBacklog)) {
      // Reading waits while too much output waits for the client.
      outbox->whenBelow(kOutboxBacklog,
                        [this] { asio::post(onLoop->loop, [this] { dispatchRead(); }); });
      return;
    }
    dispatch(std::move(onLoop->lines[onLoop->next++]));
  }
  if (!onLoop->inputOpen) return endOnLoop(OnLoop::End::ended);
  awaitInput();
}

void Server::Impl::endOnLoop(OnLoop::End end) {
  // The input leaves the reactor; the descriptor itself stays open.
  if (onLoop->input->is_open()) onLoop->input->release();
  onLoop->input.reset();
  // Told under the lock: the serving thread may destroy the state as soon as it sees the end.
  std::lock_guard lock(onLoop->mutex);
  onLoop->end = end;
  onLoop->changed.notify_all();
}

void Server::stop() {
  if (!impl_->outbox) return;
  impl_->inFlight->close();
  impl_->outbox->finish(kStopGrace);
  impl_->outbox.reset();
}

}  // namespace pallax::mcp
