/*
 * Plays the application's side of the relay on a Unix socket. One background thread polls a wake
 * pipe, the listener and the open connections, cuts what arrives into lines, records each and
 * writes back what the responder returns for it. Tests read the recorded lines under a mutex or
 * wait for a count of them, and steer the thread by single bytes in the pipe: 's' stops it, 'd'
 * makes it look at the drop request.
 */
#include "app/socket_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"

namespace pallax::testing {
namespace {

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
    // end the test. The rest of the text is then dropped.
    ssize_t count = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    done += static_cast<std::size_t>(count);
  }
}

}  // namespace

// Answers {"id":"A","tool":"t"} with {"id":"A","value":{"data":{"tool":"t"}}}. Lines without both
// fields, such as a hello, get no reply.
std::vector<std::string> SocketPeer::echoTool(const std::string& line) {
  auto request = readJSON(line);
  if (!request) return {};
  const AgentValue* id = request->find("id");
  const AgentValue* tool = request->find("tool");
  if (!id || !tool) return {};
  AgentValue reply(AgentValue::Object{
      {"id", *id},
      {"value",
       AgentValue(AgentValue::Object{{"data", AgentValue(AgentValue::Object{{"tool", *tool}})}})}});
  return {toJSON(reply, kRelayStyle)};
}

SocketPeer::SocketPeer(std::string path, Responder responder)
    : path_(std::move(path)), responder_(std::move(responder)) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  ::unlink(path_.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the zero from the initialization as
  // terminator.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listener_, 16) || ::pipe(wake_))
    throw std::runtime_error("the test peer cannot listen on " + path_);
  // Started last, since run() uses the listener and the pipe. Clients can connect once the
  // constructor returns.
  thread_ = std::thread([this] { run(); });
}

SocketPeer::~SocketPeer() {
  char stop = 's';
  [[maybe_unused]] auto written = ::write(wake_[1], &stop, 1);
  // The thread polls these descriptors, so it must have ended before they are closed.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

std::vector<std::string> SocketPeer::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool SocketPeer::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

void SocketPeer::dropConnections() {
  // Set before the byte is written, so the thread finds it when it wakes. The connections may
  // still be open when this returns.
  dropRequested_ = true;
  char drop = 'd';
  [[maybe_unused]] auto written = ::write(wake_[1], &drop, 1);
}

void SocketPeer::run() {
  struct Connection {
    int fd;
    std::string buffer;
  };
  std::vector<Connection> connections;
  auto closeAll = [&] {
    for (auto& c : connections) ::close(c.fd);
    connections.clear();
  };
  while (true) {
    std::vector<pollfd> waits{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // Connection i is polled at index i + 2, after the pipe and the listener.
    for (auto& c : connections) waits.push_back({c.fd, POLLIN, 0});
    if (::poll(waits.data(), waits.size(), -1) < 0) continue;
    if (waits[0].revents) {
      char reason = 0;
      [[maybe_unused]] auto got = ::read(wake_[0], &reason, 1);
      if (reason == 's') break;
      if (dropRequested_.exchange(false)) closeAll();
      // The poll results may refer to connections just closed, so polling starts over.
      continue;
    }
    if (waits[1].revents) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Appending keeps the earlier indexes valid; the new connection is first polled in the
        // next round.
        connections.push_back({fd, {}});
        ++accepted_;
      }
    }
    for (std::size_t i = 2; i < waits.size(); ++i) {
      if (!waits[i].revents) continue;
      Connection& c = connections[i - 2];
      char chunk[65536];
      ssize_t count = ::read(c.fd, chunk, sizeof chunk);
      if (count <= 0) {
        ::close(c.fd);
        // Only marked here, because erasing inside the loop would shift the connections still to
        // be visited.
        c.fd = -1;
        continue;
      }
      c.buffer.append(chunk, static_cast<std::size_t>(count));
      std::size_t end;
      // One read may bring several lines or a part of one: "a\nb\nc" yields a and b and leaves c
      // for later.
      while ((end = c.buffer.find('\n')) != std::string::npos) {
        std::string line = c.buffer.substr(0, end);
        c.buffer.erase(0, end + 1);
        {
          std::lock_guard lock(mutex_);
          // Recorded before the reply is sent, so a test that has seen an answer also finds its
          // request in lines().
          lines_.push_back(line);
        }
        arrived_.notify_all();
        for (auto& reply : responder_(line)) writeAll(c.fd, reply + "\n");
      }
    }
    std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
  }
  closeAll();
}

}  // namespace pallax::testing
