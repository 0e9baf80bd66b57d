// LineTransport over pipes, sockets and files, on a loop that the test's thread runs: lines
// however they arrive, CRLF, a last line without its newline, lines too long to keep, held
// input, writes to a slow peer or one that is gone, a bounded finish, and the descriptors'
// flags given back as they came.
#include "mcp/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace pallax::mcp {
namespace {

using namespace std::chrono_literals;

/// A pipe or a pair of sockets whose ends close with the fixture.
struct Channel {
  explicit Channel(bool socket = false) {
    ignoreBrokenPipes();
    makeChannel(socket, fds);
  }
  ~Channel() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
  int fds[2] = {-1, -1};
};

/// The null device, open for writing while it lives: an output that takes everything at once.
struct NullOutput {
  NullOutput() : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullOutput() { ::close(fd); }
  int fd;
};

bool isNonBlocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

/// Runs `loop` on this thread until `done` holds; false when it does not within kPatience.
template <class Done>
bool runUntil(asio::io_context& loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.restart();
    loop.run_one_for(10ms);
  }
  return true;
}

/// Every line that a transport reads from `input` until it ends, an overlong line as
/// "<overlong>".
std::vector<std::string> readAll(int input, std::size_t maxLineBytes = kMaxLineBytes) {
  asio::io_context loop(1);
  NullOutput output;
  LineTransport transport(loop, input, output.fd, maxLineBytes);
  std::vector<std::string> lines;
  bool ended = false;
  transport.start(
      [&](const FramedLine& line) {
        lines.push_back(line.overlong ? "<overlong>" : std::string(line.text));
      },
      [&] { ended = true; }, nullptr);
  EXPECT_TRUE(runUntil(loop, [&] { return ended; }));
  return lines;
}

/// Writes `pieces` to a pipe one write at a time from another thread, then closes it, and
/// gives what the transport reads.
std::vector<std::string> readLines(const std::vector<std::string>& pieces,
                                   std::size_t maxLineBytes = kMaxLineBytes) {
  Channel pipe;
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      if (!writeAll(pipe.fds[1], piece)) break;
    }
    closeFd(pipe.fds[1]);
  });
  std::vector<std::string> lines = readAll(pipe.fds[0], maxLineBytes);
  writer.join();
  return lines;
}

/// Each byte of `text` as a piece of its own.
std::vector<std::string> byteByByte(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

TEST(LineTransportTest, ReadsLinesHoweverTheyArrive) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  std::string many;
  std::vector<std::string> manyLines;
  for (int i = 0; i < 5000; ++i) {
    manyLines.push_back("{\"n\":" + std::to_string(i) + "}");
    many += manyLines.back() + "\n";
  }
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", {}, {}},
      {"one line", {"{}\n"}, {"{}"}},
      {"split across writes", {"{\"a\"", ":1}\n{", "}\n"}, {"{\"a\":1}", "{}"}},
      {"byte by byte", byteByByte("{\"a\":1}\r\n{}\nlast"), {"{\"a\":1}", "{}", "last"}},
      {"many in one read", {many}, manyLines},
      {"CRLF", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"CR only before LF", {"a\rb\r\n\r\n"}, {"a\rb", ""}},
      {"CR split from its LF", {"one\r", "\ntwo\r", "\n"}, {"one", "two"}},
      {"last line without newline", {"one\ntwo"}, {"one", "two"}},
      {"last line with CR only", {"one\ntwo\r"}, {"one", "two"}},
      {"empty lines", {"\n\nx\n"}, {"", "", "x"}},
      {"long line over many reads",
       {big.substr(0, 1000), big.substr(1000), "\nafter\n"},
       {big, "after"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.pieces), c.lines) << c.name;
}

TEST(LineTransportTest, SkipsLinesLongerThanTheBoundAndGoesOn) {
  const std::string longLine(100, 'x');
  const std::string beyondOneRead(150 * 1024, 'x');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"at the bound", {std::string(16, 'y') + "\n"}, {std::string(16, 'y')}},
      {"one past the bound", {std::string(17, 'y') + "\nok\n"}, {"<overlong>", "ok"}},
      {"in one read", {"a\n" + longLine + "\nb\n"}, {"a", "<overlong>", "b"}},
      {"over many reads", {"a\n", beyondOneRead, beyondOneRead, "\nb\n"}, {"a", "<overlong>", "b"}},
      {"byte by byte", byteByByte("a\n" + longLine + "\nb\n"), {"a", "<overlong>", "b"}},
      {"at the end of input", {"a\n", longLine}, {"a", "<overlong>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.pieces, 16), c.lines) << c.name;
}

TEST(LineTransportTest, ReadsARegularFileAndGivesBackAnInputMadeNonBlockingBySomeoneElse) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(writeAll(::fileno(file), "{\"a\":1}\r\n\n{}"));
  ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
  EXPECT_EQ(readAll(::fileno(file)), (std::vector<std::string>{"{\"a\":1}", "", "{}"}));
  EXPECT_FALSE(isNonBlocking(::fileno(file)));
  std::fclose(file);

  Channel pipe;
  ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] {
    // Most likely after the transport found the pipe empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(writeAll(pipe.fds[1], "late\n"));
    closeFd(pipe.fds[1]);
  });
  EXPECT_EQ(readAll(pipe.fds[0]), std::vector<std::string>{"late"});
  writer.join();
  EXPECT_TRUE(isNonBlocking(pipe.fds[0]));
}

TEST(LineTransportTest, HeldInputDeliversNothingUntilReleasedThenGoesOnInOrder) {
  Channel pipe;
  NullOutput output;
  asio::io_context loop(1);
  LineTransport transport(loop, pipe.fds[0], output.fd);
  std::vector<std::string> lines;
  bool ended = false;
  transport.start(
      [&](const FramedLine& line) {
        lines.emplace_back(line.text);
        if (lines.size() == 2) transport.holdInput(true);  // from within a line's handler
      },
      [&] { ended = true; }, nullptr);
  ASSERT_TRUE(writeAll(pipe.fds[1], "1\n2\n3\n4\n"));
  closeFd(pipe.fds[1]);
  ASSERT_TRUE(runUntil(loop, [&] { return lines.size() >= 2; }));
  loop.restart();
  loop.run_for(200ms);
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(ended);  // the end comes after the lines held

  transport.holdInput(false);
  ASSERT_TRUE(runUntil(loop, [&] { return ended; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"1", "2", "3", "4"}));
}

/// The output tests run over a pipe, a socket, and a pipe that someone made non-blocking.
enum class Output { pipe, socket, nonBlockingPipe };

class LineOutputTest : public ::testing::TestWithParam<Output> {
 protected:
  LineOutputTest() : channel_(GetParam() == Output::socket) {
    if (GetParam() == Output::nonBlockingPipe) {
      EXPECT_EQ(::fcntl(channel_.fds[1], F_SETFL, O_NONBLOCK), 0);
    }
  }
  int reader() { return channel_.fds[0]; }
  int writer() { return channel_.fds[1]; }
  void closeReader() { closeFd(channel_.fds[0]); }
  void closeWriter() { closeFd(channel_.fds[1]); }
  /// Whether the writer's end came back as it was given.
  bool flagsKept() { return isNonBlocking(writer()) == (GetParam() == Output::nonBlockingPipe); }

  /// Finishes `transport` within `grace`, running the loop until it says it is done.
  bool finish(LineTransport& transport, std::chrono::milliseconds grace) {
    bool done = false;
    transport.finish(grace, [&] { done = true; });
    return runUntil(loop_, [&] { return done; });
  }

  asio::io_context loop_{1};

 private:
  Channel channel_;
};
INSTANTIATE_TEST_SUITE_P(Channels, LineOutputTest,
                         ::testing::Values(Output::pipe, Output::socket, Output::nonBlockingPipe),
                         [](const auto& kind) {
                           switch (kind.param) {
                             case Output::pipe:
                               return "Pipe";
                             case Output::socket:
                               return "Socket";
                             case Output::nonBlockingPipe:
                               return "NonBlockingPipe";
                           }
                           return "";
                         });

/// An input that waits for ever: the read end of a pipe whose write end the test keeps.
struct QuietInput {
  QuietInput() { makeChannel(false, fds); }
  ~QuietInput() {
    closeFd(fds[0]);
    closeFd(fds[1]);
  }
  int fds[2] = {-1, -1};
};

TEST_P(LineOutputTest, WritesEveryLineInFullAndInOrderThenGivesTheDescriptorBack) {
  auto received = std::async(std::launch::async, [&] {
    std::string all;
    char buffer[65536];
    for (ssize_t count; (count = ::read(reader(), buffer, sizeof buffer)) > 0;)
      all.append(buffer, static_cast<std::size_t>(count));
    return all;
  });
  QuietInput input;
  LineTransport transport(loop_, input.fds[0], writer());
  transport.start([](const FramedLine&) {}, [] {}, nullptr);
  // More lines than one write takes, some far larger than the channel holds at once, so that
  // writes stop part way through a line and resume there.
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::size_t size = i % 100 == 7 ? 1024 * 1024 : static_cast<std::size_t>(i * 37 % 5000);
    std::string line(size, static_cast<char>('a' + i % 26));
    expected += line + "\n";
    transport.send(std::move(line));
    if (i % 50 == 0) loop_.poll();  // some lines queue while a write is under way
  }
  transport.send("{\"a\":\"x/y\"}");
  EXPECT_GT(transport.waiting(), 0u);
  ASSERT_TRUE(finish(transport, 20s));
  EXPECT_EQ(transport.waiting(), 0u);
  EXPECT_TRUE(flagsKept());
  closeWriter();
  std::string all = received.get();
  // Compared whole, without printing megabytes when they differ.
  EXPECT_TRUE(all == expected + "{\"a\":\"x/y\"}\n") << all.size() << " bytes received";
}

TEST_P(LineOutputTest, FinishKeepsToItsGraceWhenTheClientNeverReads) {
  QuietInput input;
  LineTransport transport(loop_, input.fds[0], writer());
  transport.start([](const FramedLine&) {}, [] {}, nullptr);
  for (int i = 0; i < 8; ++i) transport.send(std::string(256 * 1024, 'x'));
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(finish(transport, 300ms));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(transport.waiting(), 0u);
  EXPECT_TRUE(flagsKept());
  transport.send("{}");  // let go: nothing more is written
  EXPECT_EQ(transport.waiting(), 0u);
}

TEST_P(LineOutputTest, AClientThatIsGoneTakesNothingMore) {
  closeReader();
  QuietInput input;
  LineTransport transport(loop_, input.fds[0], writer());
  int writes = 0;
  transport.start([](const FramedLine&) {}, [] {}, [&] { ++writes; });
  transport.send("{}");
  ASSERT_TRUE(runUntil(loop_, [&] { return writes > 0; }));
  EXPECT_EQ(transport.waiting(), 0u);
  transport.send("{}");  // dropped: nothing waits
  EXPECT_EQ(transport.waiting(), 0u);
  ASSERT_TRUE(finish(transport, 20s));
  EXPECT_TRUE(flagsKept());
}

}  // namespace
}  // namespace pallax::mcp
