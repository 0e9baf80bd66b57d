/*
 * Plays the server end of a Unix stream socket on one thread, in a loop around poll(). Calls that
 * change something pass a closure to that thread through perform(), which wakes the loop by a byte
 * in a pipe and returns once runSteps() has run it, so connections and script need no lock.
 * Received bytes go through serve() and handle() to the script, and its replies wait in a queue
 * per connection until flush() sends them. The mutex covers the posted steps and the record of
 * lines and counts, which other threads read or wait for on `changed_`.
 */
#include "support/fake_application.h"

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
#include <system_error>
#include <utility>

#include "wire/json_reader.h"
#include "wire/json_writer.h"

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
  // Strictly less, so that the zeroed struct keeps a NUL after the copied path. openListener()
  // passes the path with ".new" added, which takes four bytes more off the longest usable path.
  require(path.size() < sizeof address.sun_path, "socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

/// The piece of a long line's fill written at a time.
constexpr std::size_t kFillBlock = std::size_t{256} << 10;

}  // namespace

// A line that does not parse, or whose id is not a string, gives "" too.
std::string FakeApplication::idOf(const std::string& line) {
  Outcome<AgentValue> value = readJSON(line);
  const AgentValue* id = value ? value->find("id") : nullptr;
  return id && id->asString() ? *id->asString() : std::string();
}

bool FakeApplication::isToolRequest(const std::string& line) {
  Outcome<AgentValue> value = readJSON(line);
  return value && value->find("tool") != nullptr;
}

std::string FakeApplication::valueReply(const std::string& id, const AgentValue& value) {
  AgentValue reply = AgentValue::emptyObject();
  reply.set("id", id);
  reply.set("value", value);
  return toJSON(reply, kRelayStyle);
}

std::vector<std::string> FakeApplication::answerTools(const std::string& line) {
  Outcome<AgentValue> request = readJSON(line);
  if (!request || !request->find("tool")) return {};
  AgentValue value = AgentValue::emptyObject();
  value.set("tool", *request->find("tool"));
  return {valueReply(idOf(line), value)};
}

FakeApplication::FakeApplication(std::string path, Script script, bool listening)
    : path_(std::move(path)), script_(std::move(script)) {
  // Non-blocking at both ends: runSteps() reads until nothing is left, and perform() must not
  // block on a full pipe while it holds the lock.
  require(::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0, "pipe2");
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ignored);
  // Done before the thread starts, so a client can connect as soon as the constructor returns.
  if (listening) openListener();
  thread_ = std::thread([this] { run(); });
}

FakeApplication::~FakeApplication() {
  // Set as a step so that the loop wakes from poll() and sees it. Once the thread is joined,
  // nothing else touches the connections and they can be closed from here.
  perform([this] { quit_ = true; });
  thread_.join();
  closeAll();
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeApplication::setScript(Script script) {
  perform([&] { script_ = std::move(script); });
}

void FakeApplication::listen() {
  perform([this] {
    if (listener_ < 0) openListener();
  });
}

void FakeApplication::restart() {
  perform([this] {
    // The new listener comes first: a client that reconnects the moment its connection drops must
    // not land in the old one's queue.
    openListener();
    closeAll();
  });
}

void FakeApplication::dropConnections() {
  perform([this] { closeAll(); });
}

void FakeApplication::holdInput(bool hold) {
  perform([&] { inputHeld_ = hold; });
}

void FakeApplication::write(std::string line) {
  line.push_back('\n');
  // Only queued here; the loop polls for POLLOUT while a connection has output, and sends it then.
  perform([&] { queue({std::move(line)}); });
}

void FakeApplication::writeUnended(std::string bytes) {
  perform([&] {
    queue({std::move(bytes)});
    for (Connection& connection : connections_) flush(connection);
  });
}

void FakeApplication::writeLongLine(std::string head, std::size_t size, char fill) {
  // With a head of 10 bytes and a size of 600000, 599990 are fill: 2 blocks of 262144 and a rest
  // of 75702. A head longer than `size` still goes out whole. All pieces are queued in one step,
  // so no reply can get between them.
  std::size_t filled = size > head.size() ? size - head.size() : 0;
  perform([&] {
    queue({std::move(head)});
    queue({std::string(kFillBlock, fill), filled / kFillBlock});
    queue({std::string(filled % kFillBlock, fill)});
    queue({"\n"});
  });
}

std::vector<std::string> FakeApplication::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> FakeApplication::requests() {
  std::vector<std::string> found;
  for (std::string& line : lines()) {
    if (isToolRequest(line)) found.push_back(std::move(line));
  }
  return found;
}

bool FakeApplication::waitForLines(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
}

bool FakeApplication::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_ >= count; });
}

bool FakeApplication::waitForHangUps(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return hangUps_ >= count; });
}

int FakeApplication::accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void FakeApplication::perform(std::function<void()> step) {
  std::unique_lock lock(mutex_);
  steps_.push_back(std::move(step));
  // The ticket is this step's place among all ever posted: the fourth waits until four are done.
  // Steps run in posting order, so its own has run by then.
  std::size_t ticket = ++stepsPosted_;
  char byte = 0;
  // EAGAIN means the pipe is full, so a wake-up is already pending.
  require(::write(wake_[1], &byte, 1) == 1 || errno == EAGAIN, "wake");
  changed_.wait(lock, [&] { return stepsDone_ >= ticket; });
}

void FakeApplication::runSteps() {
  char bytes[64];
  // Emptied before the steps are taken: a step posted later leaves its byte for the next poll().
  // The other way round, that byte could be swallowed and its caller left waiting.
  while (::read(wake_[0], bytes, sizeof bytes) > 0) {
  }
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(mutex_);
    steps.swap(steps_);
  }
  for (auto& step : steps) step();
  std::lock_guard lock(mutex_);
  // Counted only after the whole batch has run, since perform() returns on this count.
  stepsDone_ += steps.size();
  changed_.notify_all();
}

void FakeApplication::run() {
  std::vector<pollfd> watched;
  while (!quit_) {
    watched.assign({{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}});  // poll skips fd -1
    for (const Connection& connection : connections_) {
      // With no events asked for, poll() still reports POLLHUP and POLLERR, so a hang-up is
      // noticed while input is held.
      short events = inputHeld_ ? 0 : POLLIN;
      if (!connection.output.empty()) events |= POLLOUT;
      watched.push_back({connection.fd, events, 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents != 0) {
      runSteps();
      continue;  // a step may have changed what is watched
    }
    if (watched[1].revents != 0) acceptAll();
    // Entries from 2 on match the list in order. Connections just accepted were added at its end,
    // beyond what `watched` covers, and wait for the next round.
    auto connection = connections_.begin();
    for (std::size_t i = 2; i < watched.size(); ++i) {
      if (watched[i].revents == 0 || serve(*connection, watched[i].revents)) {
        ++connection;
        continue;
      }
      ::close(connection->fd);
      // Only connections closed here count as hang-ups; those that closeAll() closes do not.
      connection = connections_.erase(connection);
      std::lock_guard lock(mutex_);
      ++hangUps_;
      changed_.notify_all();
    }
  }
}

void FakeApplication::openListener() {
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
    if (fd < 0) return;
    connections_.push_back({fd, {}, {}});
    std::lock_guard lock(mutex_);
    ++accepted_;
  }
}

void FakeApplication::closeAll() {
  for (const Connection& connection : connections_) ::close(connection.fd);
  connections_.clear();
}

void FakeApplication::queue(Outgoing outgoing) {
  // flush() relies on this: empty bytes would make it divide by zero, and an entry with `times` 0
  // would never count as finished.
  if (outgoing.bytes.empty() || outgoing.times == 0) return;
  for (Connection& connection : connections_) connection.output.push_back(outgoing);
}

bool FakeApplication::serve(Connection& connection, short events) {
  // Held, a hang-up is not read to its end: the connection closes.
  if (inputHeld_ && (events & (POLLHUP | POLLERR))) return false;
  if (!inputHeld_ && (events & (POLLIN | POLLHUP | POLLERR))) {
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
    // From "ab\ncd\nef", "ab" and "cd" are handled and "ef" stays in `input` until its newline
    // comes.
    std::size_t start = 0;
    for (std::size_t end; (end = connection.input.find('\n', start)) != std::string::npos;
         start = end + 1) {
      handle(connection, connection.input.substr(start, end - start));
    }
    connection.input.erase(0, start);
  }
  return flush(connection);
}

void FakeApplication::handle(Connection& connection, const std::string& line) {
  bool request = isToolRequest(line);
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    requests_ += request;
    changed_.notify_all();
  }
  // The lock is released by now, so a script may itself call lines() or accepted(). A waiting test
  // may see the line before its reply is sent.
  for (std::string& reply : script_(line)) {
    reply.push_back('\n');
    connection.output.push_back({std::move(reply)});
  }
}

bool FakeApplication::flush(Connection& connection) {
  while (!connection.output.empty()) {
    Outgoing& next = connection.output.front();
    // `sent` runs over all the copies: with 4 bytes 3 times over and 6 sent, the next send starts
    // at offset 2 of the second copy, and the entry is done at 12.
    std::size_t at = next.sent % next.bytes.size();
    ssize_t count =
        ::send(connection.fd, next.bytes.data() + at, next.bytes.size() - at, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    // The socket is full; the rest stays queued, and `sent` marks where to resume.
    if (count < 0 && errno == EAGAIN) return true;
    if (count <= 0) return false;
    next.sent += static_cast<std::size_t>(count);
    if (next.sent == next.bytes.size() * next.times) connection.output.pop_front();
  }
  return true;
}

}  // namespace pallax::testing
