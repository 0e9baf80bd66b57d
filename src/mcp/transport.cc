#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <span>

namespace pallax::mcp {
namespace {

/// How much room each read asks for.
constexpr std::size_t kReadChunk = 64 * 1024;
/// A buffer grown past this for one long line is given back once the line is consumed.
constexpr std::size_t kKeptBuffer = 1024 * 1024;
/// How often a write waiting for room looks whether the transport was closed.
constexpr int kClosedCheckMillis = 100;

/// Waits until `fd` has input; false on an error other than an interruption.
bool awaitInput(int fd) {
  pollfd target{fd, POLLIN, 0};
  return ::poll(&target, 1, -1) >= 0 || errno == EINTR;
}

/// How many bytes a write to a pipe takes without blocking: the pages that are surely free.
/// The kernel hands out whole pages, and the bytes waiting may straddle one more page than
/// they fill. At least PIPE_BUF, which a pipe that polled writable always takes.
std::size_t pipeRoom(int fd) {
  constexpr std::size_t kPage = 4096;
  int size = ::fcntl(fd, F_GETPIPE_SZ);
  int waiting = 0;
  if (size <= 0 || ::ioctl(fd, FIONREAD, &waiting) < 0) return PIPE_BUF;
  std::size_t pages = static_cast<std::size_t>(size) / kPage;
  std::size_t used = (static_cast<std::size_t>(waiting) + kPage - 1) / kPage + 1;
  return std::max<std::size_t>(PIPE_BUF, pages > used ? (pages - used) * kPage : 0);
}

/// Writes a prefix of `pieces` that `fd` takes without blocking, although the descriptor
/// blocks: a socket is sent to with MSG_DONTWAIT, a pipe is given what it has room for, and
/// anything else at most PIPE_BUF bytes. The count written, or -1 with errno.
ssize_t writeSome(int fd, StdioTransport::Output kind, std::span<const iovec> pieces) {
  if (kind == StdioTransport::Output::socket) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    return ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  std::size_t limit = kind == StdioTransport::Output::pipe ? pipeRoom(fd) : PIPE_BUF;
  iovec capped[2];
  int count = 0;
  for (const iovec& piece : pieces) {
    if (limit == 0 || count == 2) break;
    std::size_t length = std::min(piece.iov_len, limit);
    capped[count++] = {piece.iov_base, length};
    limit -= length;
  }
  return ::writev(fd, capped, count);
}

StdioTransport::Output kindOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return StdioTransport::Output::other;
  if (S_ISSOCK(status.st_mode)) return StdioTransport::Output::socket;
  if (S_ISFIFO(status.st_mode)) return StdioTransport::Output::pipe;
  return StdioTransport::Output::other;
}

/// Drops the first `bytes` bytes from `pieces`.
void consume(std::span<iovec>& pieces, std::size_t bytes) {
  while (!pieces.empty() && bytes >= pieces.front().iov_len) {
    bytes -= pieces.front().iov_len;
    pieces = pieces.subspan(1);
  }
  if (!pieces.empty()) {
    pieces.front().iov_base = static_cast<char*>(pieces.front().iov_base) + bytes;
    pieces.front().iov_len -= bytes;
  }
}

}  // namespace

StdioTransport::StdioTransport(int input, int output, std::size_t maxLineBytes)
    : input_(input), output_(output), outputKind_(kindOf(output)), maxLineBytes_(maxLineBytes) {}

std::optional<InputLine> StdioTransport::readLine() {
  std::size_t searched = 0;  // bytes after start_ known to hold no newline
  for (;;) {
    if (closed_) return std::nullopt;
    if (start_ + searched < end_) {
      const char* from = buffer_.get() + start_ + searched;
      if (const void* newline = std::memchr(from, '\n', end_ - start_ - searched))
        return takeLine(static_cast<const char*>(newline) - buffer_.get());
    }
    searched = end_ - start_;
    if (searched > maxLineBytes_) {
      // Too long to keep: drop what came so far and the rest up to the newline.
      skipping_ = true;
      start_ = end_ = searched = 0;
    }
    if (!fill()) {
      // A last line without a newline still counts.
      if (start_ == end_ && !skipping_) return std::nullopt;
      return takeLine(end_);
    }
  }
}

InputLine StdioTransport::takeLine(std::size_t newline) {
  InputLine line;
  std::size_t length = newline - start_;
  if (skipping_ || length > maxLineBytes_) {
    line.overlong = true;
    skipping_ = false;
  } else {
    if (newline < end_ && length > 0 && buffer_[newline - 1] == '\r') --length;
    line.text.assign(buffer_.get() + start_, length);
  }
  start_ = std::min(newline + 1, end_);
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > kKeptBuffer) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  return line;
}

bool StdioTransport::fill() {
  if (ended_) return false;
  if (capacity_ - end_ < kReadChunk) makeRoom();
  for (;;) {
    ssize_t count = ::read(input_, buffer_.get() + end_, capacity_ - end_);
    if (count > 0) {
      end_ += static_cast<std::size_t>(count);
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    // Someone else may have made a shared descriptor non-blocking: wait instead of ending.
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitInput(input_)) continue;
    ended_ = true;
    return false;
  }
}

void StdioTransport::makeRoom() {
  std::size_t unread = end_ - start_;
  std::size_t wanted = unread + kReadChunk;
  if (wanted > capacity_) {
    // Doubling keeps a long line's reads linear. The cap bounds one line's buffer; growing
    // to it at once from past half of it saves a second copy of a buffer that large.
    std::size_t cap = std::max(wanted, maxLineBytes_ + kReadChunk);
    std::size_t size = std::max(capacity_ * 2, wanted);
    if (size > cap / 2) size = cap;
    auto grown = std::make_unique_for_overwrite<char[]>(size);
    if (unread > 0) std::memcpy(grown.get(), buffer_.get() + start_, unread);
    buffer_ = std::move(grown);
    capacity_ = size;
  } else if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, unread);
  }
  start_ = 0;
  end_ = unread;
}

bool StdioTransport::writeLine(std::string_view line) {
  char newline = '\n';
  iovec pieces[2] = {{const_cast<char*>(line.data()), line.size()}, {&newline, 1}};
  std::span<iovec> rest(pieces);
  while (!rest.empty()) {
    if (closed_) return false;
    pollfd room{output_, POLLOUT, 0};
    int ready = ::poll(&room, 1, kClosedCheckMillis);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    ssize_t written = writeSome(output_, outputKind_, rest);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;  // EPIPE (SIGPIPE is ignored) or another failure: the peer is gone
    }
    consume(rest, static_cast<std::size_t>(written));
  }
  return true;
}

void StdioTransport::close() { closed_ = true; }

}  // namespace pallax::mcp
