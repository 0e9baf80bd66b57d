#include "relay/agent_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/socket_peer.h"
#include "relay/endpoint.h"

namespace pallax {
namespace {

/// The error of the last system call; EIO when errno holds none.
SystemError lastError() { return SystemError{errno != 0 ? errno : EIO}; }

/// The Unix-domain address of `path`; fails (ENAMETOOLONG) for a path that it cannot hold.
Outcome<sockaddr_un, SystemError> socketAddress(std::string_view path) {
  sockaddr_un address{};
  // The endpoint refuses a longer path, so that every endpoint's socket path fits.
  static_assert(kMaxSocketPath < sizeof address.sun_path);
  if (path.size() >= sizeof address.sun_path) return SystemError{ENAMETOOLONG};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

Outcome<int, SystemError> AgentSocket::connect(std::string_view path) {
  Outcome<sockaddr_un, SystemError> address = socketAddress(path);
  if (!address) return address.error();
  int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (descriptor < 0) return lastError();
  // Kept from the application that the command may open, like every descriptor of ours.
  if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0 ||
      ::connect(descriptor, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) !=
          0) {
    SystemError error = lastError();
    ::close(descriptor);
    return error;
  }
  if (!peerIsOwnUser(descriptor, path)) {
    ::close(descriptor);
    return SystemError{EPERM};
  }
  return descriptor;
}

std::shared_ptr<AgentSocket> AgentSocket::make(int descriptor, asio::io_context& loop,
                                               OnLine onLine, OnClose onClose,
                                               std::size_t maxLine) {
  std::shared_ptr<AgentSocket> socket(
      new AgentSocket(descriptor, loop, std::move(onLine), std::move(onClose), maxLine));
  socket->read();
  return socket;
}

AgentSocket::AgentSocket(int descriptor, asio::io_context& loop, OnLine onLine, OnClose onClose,
                         std::size_t maxLine)
    : socket_(loop.get_executor()),
      onLine_(std::move(onLine)),
      onClose_(std::move(onClose)),
      framer_(maxLine) {
  // A descriptor the reactor refuses leaves the socket closed: the first read fails at once,
  // and the channel ends as usual.
  asio::error_code error;
  socket_.assign(asio::local::stream_protocol(), descriptor, error);
  if (error) ::close(descriptor);
}

void AgentSocket::send(std::string line) {
  if (closed_) return;
  line.push_back('\n');
  queued_.push_back(std::move(line));
  if (writing_.empty()) write();
}

void AgentSocket::close() { shutDown(); }

void AgentSocket::holdInput(bool hold) {
  held_ = hold;
  if (hold || closed_) return;
  deliver();
  read();
}

void AgentSocket::read() {
  if (reading_ || held_ || closed_) return;
  reading_ = true;
  const std::span<char> room = framer_.room();
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](asio::error_code error, std::size_t count) {
                            self->reading_ = false;
                            if (self->closed_) return;
                            if (error) return self->shutDown();  // end of file included
                            self->framer_.commit(count);
                            self->deliver();
                            self->read();
                          });
}

void AgentSocket::deliver() {
  while (!held_ && !closed_) {
    std::optional<FramedLine> line = framer_.next();
    if (!line) return;
    if (line->overlong) return shutDown();
    onLine_(line->text);
  }
}

void AgentSocket::write() {
  writing_.swap(queued_);
  pieces_.clear();
  for (const std::string& line : writing_) pieces_.push_back(asio::buffer(line));
  asio::async_write(socket_, pieces_,
                    [self = shared_from_this()](asio::error_code error, std::size_t) {
                      self->writing_.clear();
                      if (self->closed_) return;
                      if (error) return self->shutDown();
                      if (!self->queued_.empty()) self->write();
                    });
}

void AgentSocket::shutDown() {
  if (std::exchange(closed_, true)) return;
  // The waits under way end as cancelled; their handlers find the channel closed.
  asio::error_code ignored;
  socket_.close(ignored);
  std::vector<std::string>().swap(queued_);
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->onClose_) std::exchange(self->onClose_, nullptr)();
  });
}

}  // namespace pallax
