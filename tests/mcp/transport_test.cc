// DescriptorTransport over pipes, sockets and files: lines however they arrive, CRLF, a last
// line without its newline, lines too long to keep, descriptors that someone else made
// non-blocking, and writes to a slow peer or one that is gone.
#include "mcp/transport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace pallax::mcp {
namespace {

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

/// Every line `transport` reads until its input ends, an overlong line as "<overlong>".
std::vector<std::string> readAll(DescriptorTransport& transport) {
  std::vector<std::string> lines;
  std::vector<InputLine> read;
  for (bool more = true; more;) {
    read.clear();
    more = transport.readLines(read);
    for (const InputLine& line : read) lines.push_back(line.overlong ? "<overlong>" : line.text);
  }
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
  DescriptorTransport transport(pipe.fds[0], -1, DescriptorTransport::Ownership::borrowed,
                                maxLineBytes);
  std::vector<std::string> lines = readAll(transport);
  writer.join();
  return lines;
}

/// Each byte of `text` as a piece of its own.
std::vector<std::string> byteByByte(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

TEST(DescriptorTransportTest, ReadsLinesHoweverTheyArrive) {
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

TEST(DescriptorTransportTest, SkipsLinesLongerThanTheBoundAndGoesOn) {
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

TEST(DescriptorTransportTest, ReadsARegularFile) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(writeAll(::fileno(file), "{\"a\":1}\r\n\n{}"));
  ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
  DescriptorTransport transport(::fileno(file), -1);
  EXPECT_EQ(readAll(transport), (std::vector<std::string>{"{\"a\":1}", "", "{}"}));
  std::fclose(file);
}

TEST(DescriptorTransportTest, WaitsOnInputMadeNonBlockingBySomeoneElse) {
  Channel pipe;
  ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] {
    // Most likely after the transport found the pipe empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(writeAll(pipe.fds[1], "late\n"));
    closeFd(pipe.fds[1]);
  });
  DescriptorTransport transport(pipe.fds[0], -1);
  EXPECT_EQ(readAll(transport), std::vector<std::string>{"late"});
  writer.join();
}

/// The output tests run over a pipe, a socket, and a pipe that someone made non-blocking.
enum class Output { pipe, socket, nonBlockingPipe };

void PrintTo(Output output, std::ostream* out) {
  *out << (output == Output::pipe     ? "a pipe"
           : output == Output::socket ? "a socket"
                                      : "a non-blocking pipe");
}

class DescriptorOutputTest : public ::testing::TestWithParam<Output> {
 protected:
  DescriptorOutputTest() : channel_(GetParam() == Output::socket) {
    if (GetParam() == Output::nonBlockingPipe) {
      EXPECT_EQ(::fcntl(channel_.fds[1], F_SETFL, O_NONBLOCK), 0);
    }
  }
  int reader() { return channel_.fds[0]; }
  int writer() { return channel_.fds[1]; }
  void closeReader() { closeFd(channel_.fds[0]); }
  void closeWriter() { closeFd(channel_.fds[1]); }

 private:
  Channel channel_;
};
INSTANTIATE_TEST_SUITE_P(Channels, DescriptorOutputTest,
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

TEST_P(DescriptorOutputTest, WritesEveryLineInFullAndInOrder) {
  auto received = std::async(std::launch::async, [&] {
    std::string all;
    char buffer[65536];
    for (ssize_t count; (count = ::read(reader(), buffer, sizeof buffer)) > 0;)
      all.append(buffer, static_cast<std::size_t>(count));
    return all;
  });
  DescriptorTransport transport(-1, writer());
  // More lines than one write takes, some far larger than the channel holds at once, so that
  // writes stop part way through a line and resume there.
  std::vector<std::string> lines;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::size_t size = i % 100 == 7 ? 1024 * 1024 : static_cast<std::size_t>(i * 37 % 5000);
    lines.push_back(std::string(size, static_cast<char>('a' + i % 26)) + "\n");
    expected += lines.back();
  }
  EXPECT_TRUE(transport.write(lines));
  EXPECT_TRUE(transport.write(std::vector<std::string>{"{\"a\":\"x/y\"}\n"}));
  closeWriter();
  std::string all = received.get();
  // Compared whole, without printing megabytes when they differ.
  EXPECT_TRUE(all == expected + "{\"a\":\"x/y\"}\n") << all.size() << " bytes received";
}

TEST_P(DescriptorOutputTest, WriteAtOnceTakesWhatFitsAndNeverWaits) {
  const int flags = ::fcntl(writer(), F_GETFL);
  DescriptorTransport transport(-1, writer());
  // Written at once until the channel is full, when a write would have to wait: the calls
  // return all the same, and what they count is exactly what the client then reads.
  const std::vector<std::string> chunk = {std::string(4'000, 'x'), std::string(6'000, 'y')};
  std::size_t written = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t count = transport.writeAtOnce(chunk);
    ASSERT_LE(count, 10'000u);
    written += count;
    if (count < 10'000u) break;
  }
  EXPECT_EQ(transport.writeAtOnce(chunk), 0u);
  EXPECT_EQ(::fcntl(writer(), F_GETFL), flags);
  closeWriter();
  std::size_t received = 0;
  char buffer[65536];
  for (ssize_t count; (count = ::read(reader(), buffer, sizeof buffer)) > 0;)
    received += static_cast<std::size_t>(count);
  EXPECT_EQ(received, written);
}

TEST_P(DescriptorOutputTest, WriteFailsWhenThePeerIsGone) {
  closeReader();
  DescriptorTransport transport(-1, writer());
  EXPECT_FALSE(transport.write(std::vector<std::string>{"{}\n"}));
}

}  // namespace
}  // namespace pallax::mcp
