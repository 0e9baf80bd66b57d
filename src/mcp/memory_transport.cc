/*
 * Queues stand in for both ends of a connection, guarded by one mutex. Readers, held writers and
 * waiting tests share one condition variable, so each change they may wait for wakes them all, and
 * each checks its own condition again.
 */
#include "mcp/memory_transport.h"

#include <utility>

namespace pallax::mcp {

std::optional<InputLine> MemoryTransport::readLine() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !input_.empty() || inputEnded_ || closed_; });
  // Lines already sent are still delivered after endInput(), but close() discards them.
  if (input_.empty() || closed_) return std::nullopt;
  InputLine line = std::move(input_.front());
  input_.pop_front();
  return line;
}

bool MemoryTransport::writeLine(std::string_view line) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !holding_ || closed_; });
  // A write held by holdWrites() wakes on close() and fails here, recording nothing.
  if (closed_) return false;
  for (std::size_t start = 0;;) {
    std::size_t end = line.find('\n', start);
    // "a\nb" is recorded as "a" and "b". For the last piece end is npos, and substr cuts the
    // oversized length to what remains.
    output_.emplace_back(line.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  changed_.notify_all();
  return true;
}

void MemoryTransport::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

void MemoryTransport::send(InputLine line) {
  std::lock_guard lock(mutex_);
  input_.push_back(std::move(line));
  changed_.notify_all();
}

void MemoryTransport::endInput() {
  std::lock_guard lock(mutex_);
  inputEnded_ = true;
  changed_.notify_all();
}

std::vector<std::string> MemoryTransport::waitForLines(std::size_t count,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return output_.size() >= count; });
  // Returns a copy and removes nothing, so `count` is a total since the start, not a number of new
  // lines.
  return output_;
}

std::vector<std::string> MemoryTransport::written() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void MemoryTransport::holdWrites(bool hold) {
  std::lock_guard lock(mutex_);
  holding_ = hold;
  changed_.notify_all();
}

bool MemoryTransport::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace pallax::mcp
