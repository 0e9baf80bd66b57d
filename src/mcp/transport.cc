#include "mcp/transport.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/prompt_write.h"

namespace pallax::mcp {
namespace {

/// How much room each read asks for.
constexpr std::size_t kReadChunk = 64 * 1024;
/// A buffer grown past this for one long line is given back once the line is consumed.
constexpr std::size_t kKeptBuffer = 1024 * 1024;
/// The most pieces one writev() takes; POSIX promises at least 16.
#if defined(IOV_MAX)
constexpr std::size_t kMaxPieces = std::min<std::size_t>(IOV_MAX, 64);
#else
constexpr std::size_t kMaxPieces = 16;
#endif

/// Waits until `fd` is ready for `events`. A descriptor is only non-blocking here when someone
/// who shares it made it so; it is then waited on rather than taken as ended.
void await(int fd, short events) {
  pollfd target{fd, events, 0};
  ::poll(&target, 1, -1);
}

}  // namespace

DescriptorTransport::DescriptorTransport(int input, int output, Ownership ownership,
                                         std::size_t maxLineBytes)
    : input_(input), output_(output), ownership_(ownership), maxLineBytes_(maxLineBytes) {}

DescriptorTransport::~DescriptorTransport() {
  if (ownership_ == Ownership::owned) {
    ::close(input_);
    if (output_ != input_) ::close(output_);
  }
}

void DescriptorTransport::setRoom(std::size_t room) {
  // Not zeroed: only what is read is ever looked at, and pages never read into are never
  // touched.
  auto buffer = std::make_unique_for_overwrite<char[]>(room);
  if (end_ > 0) std::memcpy(buffer.get(), buffer_.get(), end_);
  buffer_ = std::move(buffer);
  room_ = room;
}

bool DescriptorTransport::fill() {
  if (ended_) return false;
  if (start_ > 0) {
    // The unread input moves to the front; a buffer that one long line grew is given back.
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    if (room_ > kKeptBuffer && end_ < kKeptBuffer / 2) setRoom(kKeptBuffer / 2);
  }
  if (room_ < end_ + kReadChunk) {
    // Room doubles while lines are short. Past a quarter of the most that a line can need, it
    // grows to that most at once: a long line is then never copied at a size that would make
    // it cost twice its length.
    const std::size_t most = maxLineBytes_ + 2 * kReadChunk;
    const std::size_t doubled = std::max(2 * room_, end_ + kReadChunk);
    setRoom(doubled > most / 4 ? std::max(most, end_ + kReadChunk) : doubled);
  }
  ssize_t count;
  while ((count = ::read(input_, buffer_.get() + end_, room_ - end_)) < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      await(input_, POLLIN);
    } else if (errno != EINTR) {
      break;
    }
  }
  if (count <= 0) ended_ = true;
  end_ += static_cast<std::size_t>(std::max<ssize_t>(count, 0));
  return count > 0;
}

std::optional<InputLine> DescriptorTransport::readLine() {
  while (true) {
    const char* unread = buffer_.get() + start_;
    const std::size_t size = end_ - start_;
    const void* found =
        size > scanned_ ? std::memchr(unread + scanned_, '\n', size - scanned_) : nullptr;
    if (found) {
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - unread);
      InputLine line;
      if (skipping_ || length > maxLineBytes_) {
        line.overlong = true;
      } else {
        std::size_t kept = length > 0 && unread[length - 1] == '\r' ? length - 1 : length;
        line.text.assign(unread, kept);
      }
      skipping_ = false;
      start_ += length + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = size;
    if (skipping_ || scanned_ > maxLineBytes_) {
      // Too long to keep: what came of it is dropped, and the rest up to its newline too.
      skipping_ = true;
      buffer_.reset();
      room_ = 0;
      start_ = end_ = scanned_ = 0;
    }
    if (!fill()) {
      // A last line without its newline still counts.
      if (skipping_) {
        skipping_ = false;
        return InputLine{{}, true};
      }
      if (end_ == start_) return std::nullopt;
      InputLine line{std::string(buffer_.get() + start_, end_ - start_), false};
      if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
      start_ = end_;
      scanned_ = 0;
      return line;
    }
  }
}

bool DescriptorTransport::write(std::span<const std::string> lines) {
  std::size_t next = 0;    // the first line not yet written in full
  std::size_t offset = 0;  // bytes of it already written
  while (next < lines.size()) {
    iovec pieces[kMaxPieces];
    std::size_t count = 0;
    for (std::size_t i = next; i < lines.size() && count < kMaxPieces; ++i, ++count) {
      std::size_t skip = i == next ? offset : 0;
      pieces[count] = {const_cast<char*>(lines[i].data()) + skip, lines[i].size() - skip};
    }
    ssize_t written = ::writev(output_, pieces, static_cast<int>(count));
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) await(output_, POLLOUT);
    if (written < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (written <= 0) return false;
    auto left = static_cast<std::size_t>(written);
    while (left > 0) {
      std::size_t rest = lines[next].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++next;
      offset = 0;
    }
  }
  return true;
}

std::size_t DescriptorTransport::writeAtOnce(std::string_view bytes) {
  return writeWithoutWaiting(output_, bytes);
}

}  // namespace pallax::mcp
