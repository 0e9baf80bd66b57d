/*
 * These tests drive AgentSocket over real Unix sockets. The channel tests hold one end of a socket
 * pair and give the other to a channel living on a loop thread: bytes written by the peer come
 * back as lines through callbacks, which store them under a mutex and wake the waiting test
 * thread. Calls into the channel are posted to that loop, so the test thread never touches it
 * while it runs. The connect tests go through sockets at file system paths instead and check which
 * error a refused connection gives.
 */
#include "relay/agent_socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace pallax {
namespace {

using namespace std::chrono_literals;

/// Runs `step` on the channel's loop and waits for it.
void onLoop(asio::io_context& context, std::function<void()> step) {
  // The posted step refers to this frame's locals, which is sound only because the wait below
  // keeps the frame alive. Calling this from the loop thread itself would deadlock, as that thread
  // would wait for a step that only it can run.
  std::promise<void> done;
  asio::post(context, [&] {
    step();
    done.set_value();
  });
  done.get_future().wait();
}

/// One end of a socket pair as a channel on a loop thread; the test holds the other end, and
/// reaches the channel on the loop.
class ChannelTest : public ::testing::Test {
 protected:
  ChannelTest() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    ours_ = ends[0];
    peer_ = ends[1];
    // work_ already exists here, so run() does not return for want of work before a test opens its
    // channel.
    thread_ = std::thread([this] { context_.run(); });
  }
  // The order matters: the channel is closed on its loop while that still runs, then the work
  // guard is dropped so that run() can return, and only then can the join finish. Only the peer's
  // end is closed here, because the channel closes its own descriptor.
  ~ChannelTest() override {
    onLoop([this] {
      if (socket_) socket_->close();
    });
    socket_.reset();
    work_.reset();
    thread_.join();  // returns once every wait has ended
    ::close(peer_);
  }

  void onLoop(std::function<void()> step) { pallax::onLoop(context_, std::move(step)); }

  /// Opens the channel on our end; each line goes to `onLine`, by default to record().
  void open(std::size_t maxLine = AgentSocket::kMaxLine, AgentSocket::OnLine onLine = nullptr) {
    if (!onLine) onLine = [this](std::string_view line) { record(line); };
    onLoop([&] {
      socket_ = AgentSocket::make(
          ours_, context_, std::move(onLine), [this] { recordClose(); }, maxLine);
    });
  }
  void record(std::string_view line) {
    // Called on the loop thread. The line is only lent for the call, so its characters are copied.
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  void recordClose() {
    std::lock_guard lock(mutex_);
    ++closes_;
    changed_.notify_all();
  }

  /// Writes `bytes` from the peer's end, whole.
  void peerWrite(const std::string& bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  /// Reads from the peer's end until `count` bytes or end of file.
  std::string peerRead(std::size_t count) {
    // Blocks until the count is reached; a shorter result means end of file or an error, so
    // peerRead(1) == "" is how the tests see that the channel has closed.
    std::string bytes(count, '\0');
    std::size_t have = 0;
    while (have < count) {
      ssize_t got = ::read(peer_, bytes.data() + have, count - have);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
    return bytes;
  }

  // `done` runs with mutex_ held, so it must read lines_ and closes_ directly: lines() or closes()
  // would lock the same mutex again.
  bool waitFor(std::function<bool()> done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, done);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  int ours_ = -1;
  int peer_ = -1;
  std::shared_ptr<AgentSocket> socket_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  int closes_ = 0;
};

TEST_F(ChannelTest, DeliversLinesHoweverTheBytesArrive) {
  open();
  const std::string longLine(100000, 'x');  // many reads for one line
  peerWrite("one\ntw");
  peerWrite("o\n\nthree\r\n");
  // 100000 bytes go out as 14 writes of 7000 and one of 2000, and the newline comes only with the
  // write after them.
  for (std::size_t at = 0; at < longLine.size(); at += 7000) peerWrite(longLine.substr(at, 7000));
  peerWrite("\nlast\n");
  ASSERT_TRUE(waitFor([&] { return lines_.size() >= 6; }));
  // "tw" and "o" join across two writes, the empty line is kept, and the "\r" before a newline is
  // not part of the line.
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "", "three", longLine, "last"}));
}

TEST_F(ChannelTest, EndOfFileDropsAnUnterminatedTailAndClosesOnce) {
  open();
  peerWrite("done\npartial");
  ::shutdown(peer_, SHUT_WR);
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(lines(), std::vector<std::string>{"done"});
  EXPECT_EQ(peerRead(1), "");                    // our descriptor is closed
  onLoop([this] { socket_->send("dropped"); });  // after the end: dropped, no fault
  onLoop([this] { socket_->close(); });          // closing again changes nothing
  // An empty step runs after what the loop already had queued, so a second close report would be
  // counted by now.
  onLoop([] {});
  EXPECT_EQ(closes(), 1);
}

TEST_F(ChannelTest, WritesALineLargerThanTheSocketBufferThenTheNextOneIntact) {
  int small = 4096;
  ::setsockopt(ours_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  open();
  std::string big(3 << 20, '\0');
  // The repeating alphabet exposes lost bytes: dropping 4096 of them would shift the letters after
  // the gap by 14.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  onLoop([&] {
    socket_->send(big);
    socket_->send("next");
  });
  std::this_thread::sleep_for(100ms);  // let the channel meet a full buffer first
  // The 6 extra bytes are "\nnext\n": the newline ending the big line, then the whole second line.
  EXPECT_EQ(peerRead(big.size() + 6), big + "\nnext\n");
}

TEST_F(ChannelTest, LinesSentTogetherGoOutInOrderAndCloseEndsTheChannelOnce) {
  open();
  onLoop([this] {
    for (const char* line : {"one", "two", "three"}) socket_->send(line);
  });
  EXPECT_EQ(peerRead(14), "one\ntwo\nthree\n");
  onLoop([this] {
    socket_->close();
    socket_->close();
  });
  EXPECT_EQ(peerRead(1), "");  // the peer sees the end
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  onLoop([] {});
  EXPECT_EQ(closes(), 1);
}

TEST_F(ChannelTest, ALineOverTheBoundClosesTheChannel) {
  open(8);
  peerWrite("12345678\n");  // exactly the bound: delivered
  peerWrite("123456789");   // one over, still unterminated
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(lines(), std::vector<std::string>{"12345678"});
}

TEST_F(ChannelTest, ALongLineInOneReadClosesTheChannelToo) {
  open(8);
  // All three lines can arrive in one read: "ok" is delivered, the nine characters after it exceed
  // the bound of 8, and "never" must not follow.
  peerWrite("ok\n123456789\nnever\n");
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(lines(), std::vector<std::string>{"ok"});
}

TEST_F(ChannelTest, ALentLineOutlivesAShutDownThatItsHandlerCauses) {
  ::shutdown(peer_, SHUT_RD);  // a send to the peer now fails at once
  // The handler is made before the channel exists, so it reaches the channel through this pointer,
  // which is filled on the loop before the peer writes.
  std::weak_ptr<AgentSocket> channel;
  open(AgentSocket::kMaxLine, [&](std::string_view line) {
    // The send fails and shuts the channel down while the line is still out on loan.
    if (auto self = channel.lock()) self->send("answer");
    record(line);
  });
  onLoop([&] { channel = socket_; });
  peerWrite("a line longer than a short string\n");
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(lines(), std::vector<std::string>{"a line longer than a short string"});
}

TEST_F(ChannelTest, ADescriptorTheReactorCannotWatchClosesAtOnce) {
  ::close(ours_);  // this test watches a regular file instead, which epoll refuses
  std::FILE* file = std::tmpfile();
  // The duplicate keeps the file open after fclose() has closed the stream's own descriptor,
  // leaving one that the channel alone will close.
  int descriptor = ::dup(::fileno(file));
  std::fclose(file);
  onLoop([&] {
    socket_ = AgentSocket::make(
        descriptor, context_, [](std::string_view) {}, [this] { recordClose(); });
    socket_->send("nowhere");
  });
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
}

/// The descriptors this process has open.
int openDescriptors() {
  // Counts "." and ".." and the descriptor of the listing itself too, so the result is only good
  // for comparing two calls.
  int count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (::readdir(directory) != nullptr) ++count;
  ::closedir(directory);
  return count;
}

/// A listening socket at exactly `path`.
int listenAt(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no NUL; the zeroed address and the byte held back here provide it.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0) {
    std::abort();
  }
  return listener;
}

TEST(SocketConnectTest, PathsThatASocketAddressHoldsConnectAndLongerOnesOpenNothing) {
  constexpr std::size_t kLongest = sizeof(sockaddr_un::sun_path) - 1;  // and its NUL
  testing::TempDir directory;
  std::string path = directory.path() + "/";
  // Pads the name to exactly kLongest characters: after a 24-character prefix with a limit of 107,
  // that is 83 more. The prefix must not be longer than the limit, or the unsigned subtraction
  // wraps.
  path += std::string(kLongest - path.size(), 's');
  int listener = listenAt(path);
  Outcome<int, SystemError> connected = AgentSocket::connect(path);
  ASSERT_TRUE(connected.ok());
  ::close(*connected);
  ::close(listener);

  int before = openDescriptors();
  Outcome<int, SystemError> refused = AgentSocket::connect(path + "s");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ENAMETOOLONG);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SocketConnectTest, NoListenerIsASystemError) {
  testing::TempDir directory;
  Outcome<int, SystemError> refused = AgentSocket::connect(directory / "none.sock");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ENOENT);
}

TEST(SocketConnectTest, APeerOfAnotherUserIsRefused) {
  // Looked up before the fork, since getpwnam() is not async-signal-safe and the child may not
  // call it.
  passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  // Opened to everyone below, so that the child can still create its socket here once it has given
  // up root.
  testing::TempDir directory;
  ::chmod(directory.path().c_str(), 0777);
  std::string path = directory / "other.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {  // only async-signal-safe calls from here
    // The group goes first: after setuid() the child would lack the privilege to change it.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    for (std::size_t i = 0; i < path.size(); ++i) address.sun_path[i] = path[i];
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
      ::_exit(1);
    }
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  // Waits for the child's byte, sent once it listens; connecting earlier could fail merely because
  // the socket is not there yet.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The result is checked only after the child is killed and reaped, because a failed assertion
  // returns at once and would leave it paused.
  Outcome<int, SystemError> refused = AgentSocket::connect(path);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, EPERM);
}

}  // namespace
}  // namespace pallax

namespace pallax {
namespace {

TEST_F(ChannelTest, HeldInputDeliversNothingUntilReleasedThenEveryLineInOrder) {
  open(AgentSocket::kMaxLine, [this](std::string_view line) {
    record(line);
    // The hold is set from inside the handler while "b" has already been sent in the same write,
    // so it must also stop lines the channel may have read.
    if (line == "hold") socket_->holdInput(true);
  });
  peerWrite("a\nhold\nb\n");
  ASSERT_TRUE(waitFor([&] { return lines_.size() >= 2; }));
  peerWrite("c\n");
  onLoop([] {});  // whatever the loop had to do is done
  EXPECT_EQ(lines(), (std::vector<std::string>{"a", "hold"}));

  onLoop([this] { socket_->holdInput(false); });
  ASSERT_TRUE(waitFor([&] { return lines_.size() >= 4; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{"a", "hold", "b", "c"}));
}

TEST_F(ChannelTest, AChannelClosedWhileHeldStillClosesItsDescriptor) {
  open();
  onLoop([this] { socket_->holdInput(true); });
  peerWrite("unread\n");
  // Closing must take effect without the hold being released, and the unread line is not delivered
  // on the way out.
  onLoop([this] { socket_->close(); });
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace pallax
