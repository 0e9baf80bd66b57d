#include "mcp/outbox.h"

#include <asio/post.hpp>
#include <utility>

namespace pallax::mcp {
namespace {

/// A batch buffer grown past this by a large response is given back afterwards.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

template <class Entries>
std::size_t bytesOf(const Entries& batch) {
  std::size_t bytes = 0;
  for (const auto& entry : batch) bytes += entry.bytes;
  return bytes;
}

}  // namespace

Outbox::Outbox(LineTransport& transport, asio::io_context* loop)
    : transport_(transport), loop_(loop), writer_([this] { run(); }) {}

Outbox::~Outbox() { finish(std::chrono::milliseconds(0)); }

void Outbox::push(std::string line) {
  std::size_t bytes = line.size() + 1;
  push(Entry{std::move(line), nullptr, bytes});
}

void Outbox::push(Render render, std::size_t bytes) { push(Entry{{}, std::move(render), bytes}); }

void Outbox::push(Entry entry) {
  const bool onLoop = loop_ && loop_->get_executor().running_in_this_thread();
  bool postFlush = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pendingBytes_ += entry.bytes;
    queue_.push_back(std::move(entry));
    if (onLoop) {
      ++stepLines_;
      postFlush = !std::exchange(flushPosted_, true);
    }
  }
  if (!onLoop) {
    ready_.notify_one();
  } else if (postFlush) {
    // The lines that one step of the loop queues are written together once it ends. While
    // steps queue one line each, as when requests come one at a time, the first line is
    // written at once instead, sooner by the rest of the step.
    asio::post(*loop_, [outbox = weak_from_this()] {
      if (std::shared_ptr<Outbox> self = outbox.lock()) self->flushOnLoop(true);
    });
    if (writeAtOnce_) flushOnLoop(false);
  }
}

bool Outbox::above(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  return pendingBytes_ > bytes && !closed_;
}

void Outbox::whenBelow(std::size_t bytes, std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    if (pendingBytes_ > bytes && !closed_) {
      resumeBelow_ = bytes;
      resume_ = std::move(resume);
      return;
    }
  }
  resume();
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
    resume_ = nullptr;
  }
  // Ends a write that still waits for the client.
  transport_.close();
  writer_.join();
}

void Outbox::run() {
  std::vector<Entry> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return !writing_ && (!queue_.empty() || finishing_); });
    if (queue_.empty()) return;
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();

    bool ok = write(batch);
    const std::size_t bytes = bytesOf(batch);
    batch.clear();

    lock.lock();
    writing_ = false;
    written(bytes, !ok, lock);
    lock.lock();
  }
}

void Outbox::written(std::size_t bytes, bool failed, std::unique_lock<std::mutex>& lock) {
  pendingBytes_ -= bytes;
  if (failed) {
    closed_ = true;
    pendingBytes_ = 0;
    queue_.clear();
  }
  std::function<void()> resume;
  if (resume_ && (pendingBytes_ <= resumeBelow_ || closed_)) resume = std::exchange(resume_, {});
  lock.unlock();
  drained_.notify_all();
  if (resume) resume();
}

void Outbox::join(const std::vector<Entry>& batch) {
  joined_.clear();
  joined_.reserve(bytesOf(batch));
  for (const Entry& entry : batch) {
    if (&entry != &batch.front()) joined_ += '\n';
    if (entry.render) {
      entry.render(joined_);
    } else {
      joined_ += entry.rest();
    }
  }
}

bool Outbox::write(const std::vector<Entry>& batch) {
  if (batch.size() == 1 && !batch.front().render) return transport_.writeLine(batch.front().rest());
  join(batch);
  bool ok = transport_.writeLine(joined_);
  if (joined_.capacity() > kKeptBuffer) std::string().swap(joined_);
  return ok;
}

void Outbox::flushOnLoop(bool stepEnded) {
  // The loop's batch swaps with the queue, so both keep their room from step to step.
  std::vector<Entry>& batch = loopBatch_;
  {
    std::lock_guard lock(mutex_);
    if (stepEnded) {
      flushPosted_ = false;
      writeAtOnce_ = stepLines_ <= 1;
      stepLines_ = 0;
    }
    if (writing_ || closed_ || queue_.empty()) return;  // the writer thread has the queue
    batch.swap(queue_);
    writing_ = true;
  }
  std::size_t from = 0;  // where in joined_ the bytes to write start
  if (batch.size() == 1 && !batch.front().render &&
      batch.front().line.size() >= joined_.capacity()) {
    // A line alone that the buffer would have to grow for, such as the rest of a large line
    // that the client did not take at once, is written from where it lies.
    joined_.swap(batch.front().line);
    from = batch.front().from;
  } else {
    join(batch);
  }
  joined_ += '\n';
  std::optional<std::size_t> sent =
      transport_.writeAvailable(std::string_view(joined_).substr(from));
  const std::size_t bytes = bytesOf(batch);
  batch.clear();

  std::unique_lock lock(mutex_);
  writing_ = false;
  if (sent && from + *sent < joined_.size()) {
    // What the client did not take goes first to the writer thread, as the rest of one line
    // whose newline the writer adds back; the buffer itself goes with it, not copied.
    joined_.pop_back();
    const std::size_t restFrom = from + *sent;
    const std::size_t restBytes = joined_.size() - restFrom + 1;
    queue_.insert(queue_.begin(), Entry{std::exchange(joined_, {}), nullptr, restBytes, restFrom});
    pendingBytes_ += restBytes;
  }
  const bool handOver = !queue_.empty() || finishing_;
  if (joined_.capacity() > kKeptBuffer) std::string().swap(joined_);
  if (handOver) ready_.notify_one();
  written(bytes, !sent, lock);
}

}  // namespace pallax::mcp
