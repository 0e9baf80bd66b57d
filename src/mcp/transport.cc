#include "mcp/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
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
/// The room an output pipe is given. A large response then goes out in a few writes instead
/// of one per 64 KiB, each of which the client has to wake up and drain.
constexpr int kOutputPipeBytes = 1 << 20;

/// Waits until `fd` has input; false on an error other than an interruption.
bool awaitInput(int fd) {
  pollfd target{fd, POLLIN, 0};
  return ::poll(&target, 1, -1) >= 0 || errno == EINTR;
}

/// Grows the pipe `fd` to kOutputPipeBytes when it is smaller. The system may refuse (past a
/// user's quota of pipe memory, say); the pipe then stays as it is.
void widenPipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size > 0 && size < kOutputPipeBytes) ::fcntl(fd, F_SETPIPE_SZ, kOutputPipeBytes);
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

/// An epoll instance that is readable while `fd` is (or has hung up), or -1 when `fd` cannot
/// be watched.
int readinessOf(int fd) {
  const int readiness = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event watched{};
  watched.events = EPOLLIN;
  if (readiness >= 0 && ::epoll_ctl(readiness, EPOLL_CTL_ADD, fd, &watched) != 0) {
    ::close(readiness);
    return -1;
  }
  return readiness;
}

}  // namespace

StdioTransport::StdioTransport(int input, int output, std::size_t maxLineBytes)
    : input_(input),
      output_(output),
      readiness_(readinessOf(input)),
      outputKind_(kindOf(output)),
      maxLineBytes_(maxLineBytes) {
  if (outputKind_ == Output::pipe) widenPipe(output_);
}

StdioTransport::~StdioTransport() {
  if (readiness_ >= 0) ::close(readiness_);
}

bool LineTransport::readAvailable(std::vector<InputLine>& lines) {
  std::optional<InputLine> line = readLine();
  if (!line) return false;
  lines.push_back(std::move(*line));
  return true;
}

std::optional<std::size_t> LineTransport::writeAvailable(std::string_view) { return 0; }

std::optional<InputLine> StdioTransport::readLine() {
  for (;;) {
    if (closed_) return std::nullopt;
    if (std::optional<InputLine> line = bufferedLine()) return line;
    if (!fill(true)) return lastLine();
  }
}

bool StdioTransport::readAvailable(std::vector<InputLine>& lines) {
  bool open = !closed_ && fill(false);
  while (std::optional<InputLine> line = bufferedLine()) lines.push_back(std::move(*line));
  if (open) return true;
  if (std::optional<InputLine> line = lastLine()) lines.push_back(std::move(*line));
  return false;
}

std::optional<InputLine> StdioTransport::bufferedLine() {
  if (start_ + scanned_ < end_) {
    const char* from = buffer_.get() + start_ + scanned_;
    if (const void* newline = std::memchr(from, '\n', end_ - start_ - scanned_))
      return takeLine(static_cast<std::size_t>(static_cast<const char*>(newline) - buffer_.get()));
  }
  scanned_ = end_ - start_;
  if (scanned_ > maxLineBytes_) {
    // Too long to keep: drop what came so far and the rest up to the newline.
    skipping_ = true;
    start_ = end_ = scanned_ = 0;
  }
  return std::nullopt;
}

std::optional<InputLine> StdioTransport::lastLine() {
  // A last line without a newline still counts.
  if (start_ == end_ && !skipping_) return std::nullopt;
  return takeLine(end_);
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
  scanned_ = 0;
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > kKeptBuffer) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  return line;
}

bool StdioTransport::fill(bool wait) {
  if (ended_) return false;
  if (capacity_ - end_ < kReadChunk) makeRoom();
  for (;;) {
    iovec room{buffer_.get() + end_, capacity_ - end_};
    // Without waiting, a read asks not to block, so that a readiness that another reader of
    // the descriptor has used up costs nothing; where that cannot be asked, the readiness
    // that the caller waited for is what keeps the read from blocking.
    bool noWait = !wait && noWaitReads_;
    ssize_t count =
        noWait ? ::preadv2(input_, &room, 1, -1, RWF_NOWAIT) : ::readv(input_, &room, 1);
    if (count > 0) {
      end_ += static_cast<std::size_t>(count);
      return true;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && noWait && (errno == EOPNOTSUPP || errno == EINVAL)) {
      noWaitReads_ = false;
      continue;
    }
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait) return true;
      // Someone else may have made a shared descriptor non-blocking: wait instead of ending.
      if (awaitInput(input_)) continue;
    }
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

std::optional<std::size_t> StdioTransport::writeAvailable(std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  for (;;) {
    if (closed_) return std::nullopt;
    ssize_t written = 0;
    if (outputKind_ == Output::socket) {
      written = writeSome(output_, outputKind_, std::span(&piece, 1));
    } else if (outputKind_ == Output::pipe && noWaitWrites_) {
      written = ::pwritev2(output_, &piece, 1, -1, RWF_NOWAIT);
      if (written < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
        noWaitWrites_ = false;
        return 0;
      }
    } else {
      return 0;  // no write that surely does not block: writeLine() does it
    }
    if (written >= 0) return static_cast<std::size_t>(written);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

void StdioTransport::close() { closed_ = true; }

}  // namespace pallax::mcp
