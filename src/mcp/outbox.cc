#include "mcp/outbox.h"

#include <utility>

namespace pallax::mcp {
namespace {

/// A batch buffer grown past this by a large response is given back afterwards.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

}  // namespace

Outbox::Outbox(LineTransport& transport) : transport_(transport), writer_([this] { run(); }) {}

Outbox::~Outbox() { finish(std::chrono::milliseconds(0)); }

void Outbox::push(std::string line) {
  std::size_t bytes = line.size() + 1;
  push(Entry{std::move(line), nullptr, bytes});
}

void Outbox::push(Render render, std::size_t bytes) { push(Entry{{}, std::move(render), bytes}); }

void Outbox::push(Entry entry) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pendingBytes_ += entry.bytes;
    queue_.push_back(std::move(entry));
  }
  ready_.notify_one();
}

void Outbox::waitBelow(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  drained_.wait(lock, [&] { return pendingBytes_ <= bytes || closed_; });
}

void Outbox::finish(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mutex_);
    if (!writer_.joinable()) return;
    finishing_ = true;
    ready_.notify_one();
    drained_.wait_for(lock, grace, [&] { return (queue_.empty() && !writing_) || closed_; });
    closed_ = true;
    queue_.clear();
  }
  // Ends a write that still waits for the client.
  transport_.close();
  writer_.join();
}

void Outbox::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) return;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();

    bool written = write(batch);
    std::size_t bytes = 0;
    for (const Entry& entry : batch) bytes += entry.bytes;
    batch.clear();

    lock.lock();
    writing_ = false;
    pendingBytes_ -= bytes;
    if (!written) {
      closed_ = true;
      pendingBytes_ = 0;
      queue_.clear();
    }
    drained_.notify_all();
  }
}

bool Outbox::write(const std::vector<Entry>& batch) {
  if (batch.size() == 1 && !batch.front().render) return transport_.writeLine(batch.front().line);
  joined_.clear();
  for (const Entry& entry : batch) {
    if (!joined_.empty()) joined_ += '\n';
    if (entry.render) {
      entry.render(joined_);
    } else {
      joined_ += entry.line;
    }
  }
  bool written = transport_.writeLine(joined_);
  if (joined_.capacity() > kKeptBuffer) std::string().swap(joined_);
  return written;
}

}  // namespace pallax::mcp
