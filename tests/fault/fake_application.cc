/*
 * Plays the application's side of a Unix socket: it reads requests line by line and sends back
 * what the responder returns. While it runs, the thread in run() alone touches the listener and
 * the connections; other threads hand it a step through perform(), which wakes it by a pipe and
 * returns once the step is done. The step queue and the counters are shared under mutex_. The
 * responder runs on that same thread, so it must not call anything that uses perform(), which
 * would wait for itself.
 */
#include "fault/fake_application.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pallax::testing {
namespace {

/// Set-up that cannot fail on a working machine; a test cannot go on without it.
void require(bool condition, const char* what) {
  if (condition) return;
  std::perror(what);
  std::abort();
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating zero that the zeroed address supplies.
  require(path.size() < sizeof address.sun_path, "socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

std::string echoReply(const AgentRequest& request) {
  AgentValue data = AgentValue::emptyObject();
  data.set("echo", request.input && request.input->query ? AgentValue(*request.input->query)
                                                         : AgentValue());
  AgentValue value = AgentValue::emptyObject();
  value.set("data", std::move(data));
  return encodeReply(AgentReply{request.id, std::move(value), std::nullopt});
}

FakeApplication::FakeApplication(std::string socketPath, Responder responder)
    : path_(std::move(socketPath)), responder_(std::move(responder)) {
  // Non-blocking at both ends: runSteps() reads until the pipe is empty, and perform() must not
  // block on a full one while holding mutex_.
  require(::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0, "pipe2");
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  // Before the thread starts, so a client can connect as soon as the constructor returns.
  listen();
  thread_ = std::thread([this] { run(); });
}

FakeApplication::~FakeApplication() {
  // Set by a step, on the thread that reads it, so quit_ needs no lock.
  perform([this] { quit_ = true; });
  thread_.join();
  closeAll();
  ::close(listener_);
  ::unlink(path_.c_str());
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeApplication::dropConnections() {
  perform([this] { closeAll(); });
}

void FakeApplication::restart() {
  // The new listener is in place before the connections drop, so a client that reconnects at once
  // reaches it.
  perform([this] {
    listen();
    closeAll();
  });
}

void FakeApplication::broadcast(std::string line) {
  // Only queues the text; run() sends it in a later round. Capturing `line` by reference works
  // because perform() waits for the step.
  perform([&] {
    for (Connection& connection : connections_) connection.output += line + '\n';
  });
}

bool FakeApplication::awaitRequests(std::size_t count,
                                    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Counts from the start of the application, not from this call.
  return changed_.wait_until(lock, deadline, [&] { return requests_ >= count; });
}

std::size_t FakeApplication::unreadableLines() {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

void FakeApplication::perform(std::function<void()> step) {
  std::unique_lock lock(mutex_);
  steps_.push_back(std::move(step));
  // With 3 steps posted before, the ticket is 4, and the wait ends when stepsDone_ reaches 4.
  std::size_t ticket = ++stepsPosted_;
  char byte = 0;
  // A full pipe is no failure: the bytes already in it will wake the thread.
  require(::write(wake_[1], &byte, 1) == 1 || errno == EAGAIN, "wake");
  changed_.wait(lock, [&] { return stepsDone_ >= ticket; });
}

void FakeApplication::runSteps() {
  char bytes[64];
  // Emptied before the steps are taken. The other way round, the byte of a step posted in between
  // would be swallowed and its caller left waiting.
  while (::read(wake_[0], bytes, sizeof bytes) > 0) {
  }
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(mutex_);
    steps.swap(steps_);
  }
  // Run without mutex_, so other threads can post meanwhile; counted as done only after all have
  // run.
  for (auto& step : steps) step();
  std::lock_guard lock(mutex_);
  stepsDone_ += steps.size();
  changed_.notify_all();
}

void FakeApplication::run() {
  std::vector<pollfd> watched;
  while (true) {
    watched.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});
    for (const Connection& connection : connections_) {
      // A socket with room is reported at once, so asking for POLLOUT with nothing to send would
      // make the loop spin.
      short events = connection.output.empty() ? POLLIN : POLLIN | POLLOUT;
      watched.push_back({connection.fd, events, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) {
      runSteps();
      if (quit_) return;
      continue;  // a step may have changed what is watched
    }
    if (watched[1].revents != 0) acceptAll();
    // Taken after acceptAll(), which may move the connections. New ones go to the end and have no
    // slot in `watched` until the next round.
    auto connection = connections_.begin();
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0 || serve(*connection, watched[i].revents)) {
        ++connection;
        continue;
      }
      ::close(connection->fd);
      // erase() returns the following connection, which keeps the iterator in step with i.
      connection = connections_.erase(connection);
    }
  }
}

void FakeApplication::listen() {
  // Bound beside the path and renamed over it: a client finds a listener at every moment.
  std::string fresh = path_ + ".new";
  sockaddr_un address = addressOf(fresh);
  ::unlink(fresh.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  require(fd >= 0, "socket");
  require(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  require(::listen(fd, SOMAXCONN) == 0, "listen");
  require(::rename(fresh.c_str(), path_.c_str()) == 0, "rename");
  if (listener_ >= 0) ::close(listener_);  // whoever still waits in its queue is refused
  listener_ = fd;
}

void FakeApplication::acceptAll() {
  while (true) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Normally the queue is empty here, which the non-blocking listener reports as an error
    // instead of waiting.
    if (fd < 0) return;
    connections_.push_back({fd, {}, {}});
  }
}

void FakeApplication::closeAll() {
  for (const Connection& connection : connections_) ::close(connection.fd);
  connections_.clear();
}

// False tells run() to close and remove the connection.
bool FakeApplication::serve(Connection& connection, short events) {
  if (events & (POLLIN | POLLHUP | POLLERR)) {
    char chunk[65536];
    while (true) {
      ssize_t count = ::read(connection.fd, chunk, sizeof chunk);
      if (count == 0) return false;
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return false;
      }
      connection.input.append(chunk, static_cast<std::size_t>(count));
    }
    std::size_t start = 0;
    for (std::size_t end; (end = connection.input.find('\n', start)) != std::string::npos;
         start = end + 1) {
      handle(connection, std::string_view(connection.input).substr(start, end - start));
    }
    connection.input.erase(0, start);
  }
  // Tried right after the requests are handled, so a reply need not wait for another poll(); what
  // does not fit stays queued and turns on POLLOUT.
  while (!connection.output.empty()) {
    ssize_t count =
        ::send(connection.fd, connection.output.data(), connection.output.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) break;
    if (count <= 0) return false;
    connection.output.erase(0, static_cast<std::size_t>(count));
  }
  return true;
}

void FakeApplication::handle(Connection& connection, std::string_view line) {
  Outcome<AgentRequest> request = decodeRequest(line);
  if (!request || !request->tool) {  // the hello and cancel lines want no answer
    std::lock_guard lock(mutex_);
    if (!request) ++unreadable_;
    return;
  }
  // A responder may return nothing, leaving the call unanswered; the request still counts for
  // awaitRequests().
  if (std::optional<std::string> reply = responder_(*request)) connection.output += *reply + '\n';
  std::lock_guard lock(mutex_);
  ++requests_;
  changed_.notify_all();
}

}  // namespace pallax::testing
