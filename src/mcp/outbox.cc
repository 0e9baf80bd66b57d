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
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pendingBytes_ += line.size() + 1;
    queue_.push_back(std::move(line));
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
  std::vector<std::string> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !queue_.empty() || finishing_; });
    if (queue_.empty()) return;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();

    bool written = write(batch);
    std::size_t bytes = 0;
    for (const std::string& line : batch) bytes += line.size() + 1;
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

bool Outbox::write(const std::vector<std::string>& batch) {
  if (batch.size() == 1) return transport_.writeLine(batch.front());
  joined_ = batch.front();
  for (std::size_t i = 1; i < batch.size(); ++i) {
    joined_ += '\n';
    joined_ += batch[i];
  }
  bool written = transport_.writeLine(joined_);
  if (joined_.capacity() > kKeptBuffer) std::string().swap(joined_);
  return written;
}

}  // namespace pallax::mcp
