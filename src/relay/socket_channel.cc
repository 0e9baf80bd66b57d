#include "relay/socket_channel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/socket_peer.h"

namespace pallax {
namespace {

/// The error of the last system call; EIO when errno holds none.
SystemError lastError() { return SystemError{errno != 0 ? errno : EIO}; }

}  // namespace

// AgentDescriptorLifetime

AgentDescriptorLifetime::AgentDescriptorLifetime(int descriptor, asio::io_context& context,
                                                 Callback onClose)
    : descriptor_(descriptor), context_(context), watcher_(context), onClose_(std::move(onClose)) {
  // A descriptor the reactor refuses stays unassigned: the first wait then fails at once, the
  // channel shuts down and the descriptor is closed as usual.
  asio::error_code ignored;
  watcher_.assign(descriptor, ignored);
}

void AgentDescriptorLifetime::requireQueue() const {
  if (!context_.get_executor().running_in_this_thread()) std::abort();
}

void AgentDescriptorLifetime::retainSource() {
  requireQueue();
  if (closing_) std::abort();
  ++sources_;
}

void AgentDescriptorLifetime::releaseSource() {
  requireQueue();
  if (sources_ <= 0) std::abort();
  if (--sources_ == 0 && closing_ && !closed_) closeNow();
}

void AgentDescriptorLifetime::whenClosed(Callback completion) {
  requireQueue();
  if (closed_) {
    completion();
  } else {
    completions_.push_back(std::move(completion));
  }
}

void AgentDescriptorLifetime::beginClosing() {
  requireQueue();
  if (closing_) return;
  closing_ = true;
  asio::error_code ignored;
  watcher_.cancel(ignored);
  if (sources_ == 0) closeNow();
}

void AgentDescriptorLifetime::cancelWriter() {
  requireQueue();
  writerCancel_.emit(asio::cancellation_type::terminal);
}

void AgentDescriptorLifetime::closeNow() {
  // Leave the reactor first, without letting the watcher close the descriptor itself.
  if (watcher_.is_open()) watcher_.release();
  ::close(descriptor_);
  closed_ = true;
  if (onClose_) std::exchange(onClose_, nullptr)();
  std::vector<Callback> completions = std::exchange(completions_, {});
  for (Callback& completion : completions) completion();
}

// AgentSocket

Outcome<sockaddr_un> AgentSocket::socketAddress(std::string_view path) {
  // 103 bytes and the terminating NUL fill the 104-byte path field of the narrowest platform.
  constexpr std::size_t kPathField = 104;
  if (path.size() + 1 > kPathField) {
    return AgentFailure{"endpoint_path", "The socket path is too long."};
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

Outcome<int, ConnectError> AgentSocket::connect(std::string_view path) {
  Outcome<sockaddr_un> address = socketAddress(path);
  if (!address) return ConnectError(address.error());
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) return ConnectError(lastError());
  // Kept from the application that the command may open, like every descriptor of ours.
  if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0 ||
      ::connect(descriptor, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) !=
          0) {
    SystemError error = lastError();
    ::close(descriptor);
    return ConnectError(error);
  }
  if (!peerIsOwnUser(descriptor, path)) {
    ::close(descriptor);
    return ConnectError(SystemError{EPERM});
  }
  return descriptor;
}

std::shared_ptr<AgentSocket> AgentSocket::make(int descriptor, asio::io_context& context,
                                               OnLine onLine, OnClose onClose,
                                               std::size_t maxLine) {
  std::shared_ptr<AgentSocket> socket(
      new AgentSocket(descriptor, context, std::move(onLine), std::move(onClose), maxLine));
  socket->startReading();
  return socket;
}

AgentSocket::AgentSocket(int descriptor, asio::io_context& context, OnLine onLine, OnClose onClose,
                         std::size_t maxLine)
    : descriptor_(descriptor),
      onLine_(std::move(onLine)),
      maxLine_(maxLine),
      lifetime_(
          std::make_shared<AgentDescriptorLifetime>(descriptor, context, std::move(onClose))) {
  int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0) ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
}

AgentSocket::~AgentSocket() {
  if (closed_) return;
  asio::post(lifetime_->watcher().get_executor(), [lifetime = lifetime_, idle = readerIdle_] {
    lifetime->beginClosing();
    if (idle) lifetime->releaseSource();
  });
}

void AgentSocket::send(std::string line) {
  auto executor = lifetime_->watcher().get_executor();
  if (!lifetime_->onQueue()) {
    asio::post(executor, [self = shared_from_this(), line = std::move(line)]() mutable {
      self->send(std::move(line));
    });
    return;
  }
  if (closed_) return;
  line.push_back('\n');
  output_.push_back(std::move(line));
  ++stepLines_;
  if (std::exchange(flushPosted_, true)) return;
  // The lines that one step of the queue sends go out together once it ends, in one system
  // call. While steps send one line each, as when calls come one at a time, the first line
  // goes out at once instead, sooner by the rest of the step.
  asio::post(executor, [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->sendAtOnce_ = self->stepLines_ <= 1;
    self->stepLines_ = 0;
    self->flush();
  });
  if (sendAtOnce_) flush();
}

void AgentSocket::close(std::function<void()> then) {
  asio::post(lifetime_->watcher().get_executor(),
             [self = shared_from_this(), then = std::move(then)]() mutable {
               self->lifetime_->whenClosed(std::move(then));
               self->shutDown();
             });
}

void AgentSocket::startReading() {
  // The reader is the lifetime's first source from birth; this step either starts its waits or,
  // for a channel already gone, counts it out.
  asio::post(lifetime_->watcher().get_executor(), [weak = weak_from_this(), lifetime = lifetime_] {
    std::shared_ptr<AgentSocket> self = weak.lock();
    if (self && !self->closed_) return self->continueReading();
    lifetime->releaseSource();
  });
}

void AgentSocket::continueReading() {
  if (held_) {
    readerIdle_ = true;
    return;
  }
  awaitReadable();
}

void AgentSocket::holdInput(bool hold) {
  held_ = hold;
  if (hold || !std::exchange(readerIdle_, false)) return;
  scanLines();
  // A shutdown meanwhile left the idle reader's source to be counted out here.
  if (closed_) return lifetime_->releaseSource();
  continueReading();
}

void AgentSocket::awaitReadable() {
  lifetime_->watcher().async_wait(
      asio::posix::stream_descriptor::wait_read,
      [weak = weak_from_this(), lifetime = lifetime_](const asio::error_code& error) {
        std::shared_ptr<AgentSocket> self = weak.lock();
        if (self && !self->closed_) {
          if (error) {
            self->shutDown();
          } else {
            self->readAvailable();
            if (!self->closed_) return self->continueReading();
          }
        }
        lifetime->releaseSource();
      });
}

void AgentSocket::readAvailable() {
  char buffer[kReadChunk];
  while (!closed_ && !held_) {
    ssize_t count = ::read(descriptor_, buffer, sizeof buffer);
    if (count > 0) {
      auto size = static_cast<std::size_t>(count);
      // The bound is tested before the buffer grows: a line already past it is refused without
      // taking in more of it, instead of after a doubling that could reach twice the bound.
      if (input_.size() + size > maxLine_) {
        const void* newline = std::memchr(buffer, '\n', size);
        std::size_t lineEnd =
            newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - buffer) : size;
        if (input_.size() + lineEnd > maxLine_) return shutDown();
      }
      // Doubling keeps a long line's reads linear. Past a quarter of the most a line can need,
      // the buffer grows to that most at once: a line near the bound is then never copied, and
      // the buffer never holds much more than the bound.
      if (input_.size() + size > input_.capacity()) {
        std::size_t most = maxLine_ + kReadChunk;
        std::size_t doubled = std::max(2 * input_.capacity(), input_.size() + size);
        input_.reserve(doubled > most / 2 ? std::max(most, input_.size() + size) : doubled);
      }
      input_.append(buffer, size);
      scanLines();
      // A short read took all there was; the next wait finds out at once if more has come.
      if (static_cast<std::size_t>(count) < sizeof buffer) return;
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      shutDown();  // end of file, or a read error
    }
  }
}

void AgentSocket::scanLines() {
  std::size_t lineStart = 0;
  while (!held_) {
    const void* found =
        std::memchr(input_.data() + scanOffset_, '\n', input_.size() - scanOffset_);
    if (!found) {
      scanOffset_ = input_.size();
      break;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - input_.data());
    if (end - lineStart > maxLine_) return shutDown();
    delivering_ = true;
    onLine_(std::string_view(input_).substr(lineStart, end - lineStart));
    delivering_ = false;
    if (closed_) return releaseInput();
    lineStart = scanOffset_ = end + 1;
  }
  if (lineStart > 0) {
    input_.erase(0, lineStart);
    scanOffset_ -= lineStart;
  }
  // Given back once little is left, so not over and over while a long line comes in.
  if (input_.capacity() > kKeptInput && input_.size() <= kReadChunk)
    std::string(input_).swap(input_);
  if (input_.size() > maxLine_) shutDown();
}

void AgentSocket::releaseInput() {
  std::string().swap(input_);
  scanOffset_ = 0;
}

void AgentSocket::flush() {
  if (closed_) return;
  constexpr std::size_t kPiecesPerSend = 64;
  iovec pieces[kPiecesPerSend];
  while (outputIndex_ < output_.size()) {
    std::size_t count = 0;
    for (std::size_t slot = outputIndex_; slot < output_.size() && count < kPiecesPerSend;
         ++slot, ++count) {
      std::size_t skip = slot == outputIndex_ ? outputOffset_ : 0;
      pieces[count] = {output_[slot].data() + skip, output_[slot].size() - skip};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    ssize_t sent = ::sendmsg(descriptor_, &message, MSG_NOSIGNAL);
    if (sent > 0) {
      // Every slot written in full is let go; the offset stays inside the first one that is not.
      auto left = static_cast<std::size_t>(sent);
      while (left > 0) {
        std::string& slot = output_[outputIndex_];
        std::size_t rest = slot.size() - outputOffset_;
        if (left < rest) {
          outputOffset_ += left;
          break;
        }
        left -= rest;
        std::string().swap(slot);
        ++outputIndex_;
        outputOffset_ = 0;
      }
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (writer_ == 0) awaitWritable();
      return;
    } else {
      return shutDown();  // a write of nothing, or an error (EPIPE included)
    }
  }
  output_.clear();
  outputIndex_ = 0;
  if (writer_ != 0) {
    writer_ = 0;
    lifetime_->cancelWriter();
  }
}

void AgentSocket::awaitWritable() {
  lifetime_->retainSource();
  writer_ = ++writerGeneration_;
  // A wait that ends after it was replaced or cancelled only counts itself out.
  lifetime_->watcher().async_wait(
      asio::posix::stream_descriptor::wait_write,
      asio::bind_cancellation_slot(lifetime_->writerSlot(),
                                   [weak = weak_from_this(), lifetime = lifetime_,
                                    generation = writer_](const asio::error_code& error) {
                                     std::shared_ptr<AgentSocket> self = weak.lock();
                                     if (self && self->writer_ == generation) {
                                       self->writer_ = 0;
                                       if (error) {
                                         self->shutDown();
                                       } else {
                                         self->flush();
                                       }
                                     }
                                     lifetime->releaseSource();
                                   }));
}

void AgentSocket::shutDown() {
  if (closed_) return;
  closed_ = true;
  writer_ = 0;
  lifetime_->beginClosing();
  if (std::exchange(readerIdle_, false)) lifetime_->releaseSource();
  if (!delivering_) releaseInput();  // else once the line is back
  std::vector<std::string>().swap(output_);
  outputIndex_ = 0;
  outputOffset_ = 0;
}

}  // namespace pallax
