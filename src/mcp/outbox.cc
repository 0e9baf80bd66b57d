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
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (queue_.empty() && !writing_ && !finishing_) {
    // Nothing waits: this thread writes what the client takes at once, and the writer thread
    // (which waits while `writing_` is set) takes over only the rest, if any.
    writing_ = true;
    lock.unlock();
    std::string line = std::move(entry.line);
    if (entry.render) entry.render(line);
    line += '\n';
    std::optional<std::size_t> written = transport_.writeNow(line);
    lock.lock();
    writing_ = false;
    if (!written) {
      closed_ = true;
      pendingBytes_ = 0;
      queue_.clear();
    } else if (*written < line.size()) {
      // The rest goes first; the writer adds its newline back.
      line.pop_back();
      line.erase(0, std::min(*written, line.size()));
      std::size_t bytes = line.size() + 1;
      pendingBytes_ += bytes;
      queue_.insert(queue_.begin(), Entry{std::move(line), nullptr, bytes});
    }
    lock.unlock();
    drained_.notify_all();
    ready_.notify_one();
    return;
  }
  pendingBytes_ += entry.bytes;
  queue_.push_back(std::move(entry));
  lock.unlock();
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
    ready_.wait(lock, [&] { return (!queue_.empty() && !writing_) || finishing_; });
    if (writing_) {  // finishing while another thread writes: wait for it
      drained_.wait(lock, [&] { return !writing_; });
      continue;
    }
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
    if (&entry != &batch.front()) joined_ += '\n';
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
