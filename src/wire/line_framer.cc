#include "wire/line_framer.h"

#include <algorithm>
#include <cstring>

namespace pallax {
namespace {

/// A buffer grown past this by a long line is given back once little is left in it; one of a
/// few megabytes, as a large reply needs, is kept for the next.
constexpr std::size_t kKeptBuffer = std::size_t{4} << 20;

}  // namespace

LineFramer::LineFramer(std::size_t maxLine) : maxLine_(maxLine) {}

void LineFramer::reallocate(std::size_t capacity) {
  // Not zeroed: only what is read is looked at, and pages never read into are never touched.
  std::unique_ptr<char[]> buffer(new char[capacity]);
  if (end_ > start_) std::memcpy(buffer.get(), buffer_.get() + start_, end_ - start_);
  buffer_ = std::move(buffer);
  capacity_ = capacity;
  end_ -= start_;
  start_ = 0;
}

std::span<char> LineFramer::room() {
  const std::size_t unread = end_ - start_;
  const std::size_t least = unread + kReadChunk + kJsonPadding;
  if (least > capacity_) {
    // Room doubles while lines are short. Past half of the most that a line can need, it grows
    // to that most at once, so that a long line is copied a few times at most.
    const std::size_t most = maxLine_ + kReadChunk + kJsonPadding;
    const std::size_t doubled = std::max(2 * capacity_, least);
    reallocate(doubled > most / 2 ? std::max(most, least) : doubled);
  } else if (capacity_ > kKeptBuffer && unread < kReadChunk) {
    reallocate(std::max(least, kReadChunk + kJsonPadding));  // a long line has gone
  } else if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, unread);
    end_ = unread;
    start_ = 0;
  }
  return {buffer_.get() + end_, capacity_ - kJsonPadding - end_};
}

void LineFramer::commit(std::size_t count) { end_ += count; }

FramedLine LineFramer::lineAt(std::size_t length) const {
  std::string_view text(buffer_.get() + start_, length);
  if (text.size() > maxLine_) return {text.substr(0, maxLine_), true};
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return {text, false};
}

std::optional<FramedLine> LineFramer::next() {
  while (start_ < end_) {
    const char* const unread = buffer_.get() + start_;
    const std::size_t size = end_ - start_;
    const void* found = std::memchr(unread + scanned_, '\n', size - scanned_);
    if (!found) {
      scanned_ = size;
      if (skipping_) {
        start_ = end_;  // more of a line already refused
        scanned_ = 0;
      } else if (size > maxLine_) {
        // Refused now, before the buffer grows for more of it.
        FramedLine line = lineAt(size);
        skipping_ = true;
        start_ = end_;
        scanned_ = 0;
        return line;
      }
      return std::nullopt;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - unread);
    const bool skipped = std::exchange(skipping_, false);
    FramedLine line = lineAt(length);
    start_ += length + 1;
    scanned_ = 0;
    if (!skipped) return line;  // else the end of a line already refused
  }
  return std::nullopt;
}

std::optional<FramedLine> LineFramer::rest() {
  if (skipping_ || start_ == end_) return std::nullopt;
  FramedLine line = lineAt(end_ - start_);
  start_ = end_;
  scanned_ = 0;
  return line;
}

}  // namespace pallax
