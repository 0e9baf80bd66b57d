#include "mcp/in_flight.h"

#include <utility>
#include <vector>

#include "mcp/jsonrpc.h"

namespace pallax::mcp {

Request::State::State(std::shared_ptr<InFlight> owner, AgentValue requestId,
                      AgentValue requestParams)
    : table(std::move(owner)),
      id(std::move(requestId)),
      key(idKey(id)),
      params(std::move(requestParams)) {}

const AgentValue& Request::params() const { return state_->params; }

void Request::respond(HandlerResult result) const {
  std::function<void()> dropped;  // released outside the lock: its captures may be heavy
  {
    std::lock_guard lock(state_->mutex);
    if (state_->responded) return;
    state_->responded = true;
    dropped = std::move(state_->onCancel);
  }
  if (auto* deferred = std::get_if<DeferredResult>(&result)) {
    // The id and the result move into the writer's render step; the state may be gone by then.
    const std::size_t bytes = deferred->bytes;
    state_->table->complete(
        *state_,
        [id = state_->id, result = std::move(*deferred)](std::string& out) {
          writeDeferredLine(id, result, out);
        },
        bytes);
    return;
  }
  state_->table->complete(*state_, responseLine(state_->id, result));
}

void Request::onCancel(std::function<void()> hook) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->responded) return;
    if (!state_->cancelled) {
      state_->onCancel = std::move(hook);
      return;
    }
  }
  hook();
}

void InFlight::add(std::shared_ptr<Request::State> request) {
  std::lock_guard lock(mutex_);
  if (!outbox_) return;
  std::string key = request->key;
  requests_.emplace(std::move(key), std::move(request));
}

std::shared_ptr<Outbox> InFlight::remove(const Request::State& request) {
  std::lock_guard lock(mutex_);
  auto [first, last] = requests_.equal_range(request.key);
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second.get() == &request) {
      requests_.erase(entry);
      break;
    }
  }
  return outbox_;
}

void InFlight::complete(const Request::State& request, std::optional<std::string> line) {
  // An outbox that finishes meanwhile drops the line.
  if (std::shared_ptr<Outbox> outbox = remove(request); outbox && line) {
    outbox->push(std::move(*line));
  }
}

void InFlight::complete(const Request::State& request, Outbox::Render render,
                        std::size_t resultBytes) {
  /// The line's size past its result, or the whole guess when the result's is unknown.
  constexpr std::size_t kDeferredBytes = 4096;
  if (std::shared_ptr<Outbox> outbox = remove(request)) {
    outbox->push(std::move(render), resultBytes + kDeferredBytes);
  }
}

void InFlight::cancel(const std::string& key) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = requests_.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
      Request::State& request = *entry->second;
      std::lock_guard requestLock(request.mutex);
      if (request.responded || request.cancelled) continue;
      request.cancelled = true;
      if (request.onCancel) hooks.push_back(std::move(request.onCancel));
    }
  }
  // Outside the locks: a hook may respond at once.
  for (auto& hook : hooks) hook();
}

void InFlight::close() {
  std::unordered_multimap<std::string, std::shared_ptr<Request::State>> dropped;
  {
    std::lock_guard lock(mutex_);
    outbox_ = nullptr;
    dropped.swap(requests_);
  }
  // Each request counts as answered: a later respond() or onCancel() does nothing, and a hook
  // that holds its own request is let go, or the two would keep each other alive.
  for (auto& [key, request] : dropped) {
    std::function<void()> hook;
    std::lock_guard lock(request->mutex);
    request->responded = true;
    hook = std::move(request->onCancel);
  }
}

}  // namespace pallax::mcp
