// StdioTransport over pipes: lines split across reads, CRLF, a last line without a newline,
// end of input, lines too long to keep, and writes to a peer that is gone or stopped reading.
#include "mcp/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mcp/test_server.h"

namespace pallax::mcp {
namespace {

/// A pipe, or a connected pair of stream sockets as some clients give their servers, whose
/// ends close with the fixture.
struct Pipe {
  explicit Pipe(bool socket = false) {
    EXPECT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Pipe() {
    closeReader();
    closeWriter();
  }
  void closeReader() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWriter() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

/// Writes `pieces` to the pipe one write at a time from another thread, then closes it, and
/// gives what the transport reads, an overlong line as "<overlong>".
std::vector<std::string> readLines(const std::vector<std::string>& pieces,
                                   std::size_t maxLineBytes = kMaxLineBytes) {
  Pipe pipe;
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      for (std::size_t done = 0; done < piece.size();) {
        ssize_t count = ::write(pipe.writer(), piece.data() + done, piece.size() - done);
        if (count <= 0) return;
        done += static_cast<std::size_t>(count);
      }
    }
    pipe.closeWriter();
  });
  StdioTransport transport(pipe.reader(), -1, maxLineBytes);
  std::vector<std::string> lines;
  while (auto line = transport.readLine())
    lines.push_back(line->overlong ? "<overlong>" : line->text);
  writer.join();
  return lines;
}

TEST(StdioTransportTest, ReadsLinesHoweverTheyArrive) {
  const std::string big(3 * 1024 * 1024 + 17, 'b');
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", {}, {}},
      {"one line", {"{}\n"}, {"{}"}},
      {"split across writes", {"{\"a\"", ":1}\n{", "}\n"}, {"{\"a\":1}", "{}"}},
      {"CRLF", {"one\r\ntwo\r\n"}, {"one", "two"}},
      {"CR only before LF", {"a\rb\r\n\r\n"}, {"a\rb", ""}},
      {"last line without newline", {"one\ntwo"}, {"one", "two"}},
      {"empty lines", {"\n\nx\n"}, {"", "", "x"}},
      {"long line over many reads",
       {big.substr(0, 1000), big.substr(1000), "\nafter\n"},
       {big, "after"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.pieces), c.lines) << c.name;
}

TEST(StdioTransportTest, SkipsLinesLongerThanTheBoundAndGoesOn) {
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
      {"at the end of input", {"a\n", longLine}, {"a", "<overlong>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(readLines(c.pieces, 16), c.lines) << c.name;
}

TEST(StdioTransportTest, WaitsOnInputMadeNonBlockingBySomeoneElse) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.reader(), F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(pipe.writer(), "late\n", 5), 5);
    pipe.closeWriter();
  });
  StdioTransport transport(pipe.reader(), -1);
  auto line = transport.readLine();
  writer.join();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "late");
  EXPECT_FALSE(transport.readLine());
}

/// The output tests run over a pipe and over a socket, which are written differently.
class StdioOutputTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PipeAndSocket, StdioOutputTest, ::testing::Bool(),
                         [](const auto& kind) { return kind.param ? "Socket" : "Pipe"; });

TEST_P(StdioOutputTest, WritesEachLineWithItsNewline) {
  Pipe pipe(GetParam());
  auto received = std::async(std::launch::async, [&] {
    std::string all;
    char buffer[65536];
    for (ssize_t count; (count = ::read(pipe.reader(), buffer, sizeof buffer)) > 0;)
      all.append(buffer, static_cast<std::size_t>(count));
    return all;
  });
  StdioTransport transport(-1, pipe.writer());
  const std::string big(3 * 1024 * 1024, 'z');  // far larger than the channel holds at once
  EXPECT_TRUE(transport.writeLine("{\"a\":\"x/y\"}"));
  EXPECT_TRUE(transport.writeLine(big));
  EXPECT_TRUE(transport.writeLine(""));
  pipe.closeWriter();
  EXPECT_EQ(received.get(), "{\"a\":\"x/y\"}\n" + big + "\n\n");
}

TEST(StdioTransportTest, GrowsAnOutputPipeToHoldALargeResponse) {
  Pipe pipe;
  StdioTransport transport(-1, pipe.writer());
  EXPECT_GE(::fcntl(pipe.writer(), F_GETPIPE_SZ), 1 << 20);
}

TEST_P(StdioOutputTest, WriteFailsWhenThePeerIsGone) {
  Pipe pipe(GetParam());
  pipe.closeReader();
  StdioTransport transport(-1, pipe.writer());
  EXPECT_FALSE(transport.writeLine("{}"));
}

TEST_P(StdioOutputTest, CloseEndsAWriteToAPeerThatStoppedReading) {
  Pipe pipe(GetParam());
  StdioTransport transport(-1, pipe.writer());
  auto written = std::async(std::launch::async, [&] {
    // Far more than a pipe holds, and nobody reads it.
    return transport.writeLine(std::string(8 * 1024 * 1024, 'w'));
  });
  EXPECT_EQ(written.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  transport.close();
  ASSERT_EQ(written.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(written.get());
  EXPECT_FALSE(transport.writeLine("{}"));
}

}  // namespace
}  // namespace pallax::mcp
