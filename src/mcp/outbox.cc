#include "mcp/outbox.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace pallax::mcp {

struct Outbox::Shared {
  Shared(std::shared_ptr<LineTransport> output, std::size_t bound, std::function<void()> onDrained)
      : transport(std::move(output)), limit(bound), drained(std::move(onDrained)) {}

  /// Let go once the outbox has finished; the writer thread keeps its own until it ends.
  std::shared_ptr<LineTransport> transport;
  const std::size_t limit;
  const std::function<void()> drained;

  mutable std::mutex mutex;
  std::condition_variable ready;  ///< lines were handed on, or finishing began
  std::condition_variable idle;   ///< everything handed on was written, or writing failed
  std::vector<std::string> queue;
  std::size_t offset = 0;  ///< bytes of the first line queued that are written already
  /// Bytes of this turn, and bytes handed on to the writer and not written yet.
  std::size_t waiting = 0;
  bool writing = false;  ///< the writer thread writes a batch
  bool finishing = false;
  bool closed = false;  ///< the client is gone, or the outbox has finished: lines are dropped
};

Outbox::Outbox(std::shared_ptr<LineTransport> transport, std::size_t limit,
               std::function<void()> drained)
    : shared_(std::make_shared<Shared>(std::move(transport), limit, std::move(drained))) {}

Outbox::~Outbox() { finish(std::chrono::milliseconds(0)); }

bool Outbox::push(std::string line) {
  line += '\n';
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->finishing) return false;
    shared_->waiting += line.size();
  }
  turn_.push_back(std::move(line));
  return turn_.size() == 1;
}

void Outbox::flush() {
  if (turn_.empty()) return;
  std::unique_lock lock(shared_->mutex);
  std::size_t done = 0;  // lines of the turn written in full
  if (shared_->closed || shared_->finishing) {
    done = turn_.size();
  } else if (shared_->queue.empty() && !shared_->writing) {
    // Nothing waits before these lines: what the client takes at once goes now, from the loop,
    // which spares the hand-over to the writer thread.
    std::size_t written = shared_->transport->writeAtOnce(turn_);
    const bool wasFull = shared_->waiting > shared_->limit;
    shared_->waiting -= written;
    if (wasFull && shared_->waiting <= shared_->limit && shared_->drained) shared_->drained();
    for (; done < turn_.size() && written >= turn_[done].size(); ++done)
      written -= turn_[done].size();
    // A line begun stays whole; the writer goes on where the client stopped taking it.
    shared_->offset = written;
  }
  const bool handedOn = done < turn_.size();
  for (std::size_t i = done; i < turn_.size(); ++i) shared_->queue.push_back(std::move(turn_[i]));
  turn_.clear();  // its room serves the next turn
  if (!handedOn) return;
  if (!writer_.joinable()) writer_ = std::thread(run, shared_, shared_->transport);
  lock.unlock();
  shared_->ready.notify_one();
}

bool Outbox::full() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->closed && shared_->waiting > shared_->limit;
}

void Outbox::run(std::shared_ptr<Shared> shared, std::shared_ptr<LineTransport> transport) {
  std::vector<std::string> batch;
  std::unique_lock lock(shared->mutex);
  while (true) {
    shared->ready.wait(lock, [&] { return !shared->queue.empty() || shared->finishing; });
    if (shared->queue.empty() || shared->closed) break;
    batch.swap(shared->queue);
    const std::size_t offset = std::exchange(shared->offset, 0);
    shared->writing = true;
    lock.unlock();
    const bool written = transport->write(batch, offset);
    std::size_t bytes = 0;
    for (const std::string& line : batch) bytes += line.size();
    bytes -= offset;
    batch.clear();
    lock.lock();
    shared->writing = false;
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
  shared->writing = false;
  shared->idle.notify_all();
}

void Outbox::finish(std::chrono::milliseconds grace) {
  bool drained;
  {
    std::unique_lock lock(shared_->mutex);
    if (std::exchange(shared_->finishing, true) && !writer_.joinable()) return;
    shared_->ready.notify_one();
    drained = shared_->idle.wait_for(lock, grace,
                                     [&] { return shared_->queue.empty() && !shared_->writing; });
    if (!drained) {
      shared_->closed = true;
      shared_->queue.clear();
    }
    // Nothing more is written from the loop: the client's end goes once the writer lets go.
    shared_->transport.reset();
  }
  if (!writer_.joinable()) return;
  // A writer held by a client that stopped reading ends once its write returns, keeping the
  // shared state alive until then.
  if (drained) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

}  // namespace pallax::mcp
