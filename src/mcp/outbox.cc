#include "mcp/outbox.h"

#include <string_view>
#include <utility>

namespace pallax::mcp {
namespace {

/// The longest line that is written at once when it can be: a longer one takes the writer
/// thread anyway, whose hand-over is then small beside the line.
constexpr std::size_t kPromptLine = 64 * 1024;

}  // namespace

struct Outbox::Shared {
  Shared(std::shared_ptr<LineTransport> output, std::size_t bound, std::function<void()> onDrained)
      : transport(std::move(output)), limit(bound), drained(std::move(onDrained)) {}

  const std::shared_ptr<LineTransport> transport;
  const std::size_t limit;
  const std::function<void()> drained;

  mutable std::mutex mutex;
  std::condition_variable ready;  ///< lines were queued, or finishing began
  std::condition_variable idle;   ///< everything queued was written, or writing failed
  std::vector<std::string> queue;
  std::size_t waiting = 0;  ///< bytes queued or being written
  bool finishing = false;
  bool closed = false;  ///< the client is gone, or the outbox has finished: lines are dropped
};

Outbox::Outbox(std::shared_ptr<LineTransport> transport, std::size_t limit,
               std::function<void()> drained)
    : shared_(std::make_shared<Shared>(std::move(transport), limit, std::move(drained))),
      writer_(run, shared_) {}

Outbox::~Outbox() { finish(std::chrono::milliseconds(0)); }

void Outbox::push(std::string line) {
  line += '\n';
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->finishing) return;
    if (shared_->waiting == 0 && line.size() <= kPromptLine) {
      // Nothing waits, so the writer is idle: what the client takes at once goes now, which
      // spares the hand-over to the writer thread that would cost more than the write.
      const std::size_t written = shared_->transport->writeAtOnce(line);
      if (written == line.size()) return;
      line.erase(0, written);
    }
    shared_->waiting += line.size();
    shared_->queue.push_back(std::move(line));
    if (shared_->queue.size() > 1) return;
  }
  shared_->ready.notify_one();
}

bool Outbox::full() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->closed && shared_->waiting > shared_->limit;
}

void Outbox::run(std::shared_ptr<Shared> shared) {
  std::vector<std::string> batch;
  std::unique_lock lock(shared->mutex);
  while (true) {
    shared->ready.wait(lock, [&] { return !shared->queue.empty() || shared->finishing; });
    if (shared->queue.empty() || shared->closed) break;
    batch.swap(shared->queue);
    lock.unlock();
    const bool written = shared->transport->write(batch);
    std::size_t bytes = 0;
    for (const std::string& line : batch) bytes += line.size();
    batch.clear();
    lock.lock();
    const bool wasFull = shared->waiting > shared->limit;
    shared->waiting -= bytes;
    if (!written) {
      // The client is gone: nothing more can reach it.
      shared->closed = true;
      shared->queue.clear();
      shared->waiting = 0;
    }
    if (shared->queue.empty()) shared->idle.notify_all();
    // Told under the lock, so that finish() cannot return meanwhile: what drained() reaches
    // may be gone once it has.
    if (wasFull && shared->waiting <= shared->limit && shared->drained && !shared->finishing)
      shared->drained();
  }
  shared->idle.notify_all();
}

void Outbox::finish(std::chrono::milliseconds grace) {
  if (!writer_.joinable()) return;
  bool drained;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->finishing = true;
    shared_->ready.notify_one();
    drained = shared_->idle.wait_for(lock, grace, [&] { return shared_->waiting == 0; });
    if (!drained) {
      shared_->closed = true;
      shared_->queue.clear();
    }
  }
  // A writer held by a client that stopped reading ends once its write returns, keeping the
  // shared state alive until then.
  if (drained) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

}  // namespace pallax::mcp
