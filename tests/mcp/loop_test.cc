// Serving on a loop: input read when the loop finds it ready, without changing its flags;
// responses given on the loop's thread written there and the rest by the writer thread, every
// line whole and once; input the reactor refuses (a regular file) served as before; reading
// held back while output waits for a client that does not read; lines too long to keep, and a
// last line without its newline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdio>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "mcp/test_server.h"
#include "mcp/transport.h"
#include "wire/json_reader.h"

namespace pallax::mcp {
namespace {

bool writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

/// A server served on a loop (an io_context run by a thread of its own, as the embedder's
/// queue) over pipes or pairs of sockets, or over a given input descriptor, with the client's
/// ends of both.
class LoopSession {
 public:
  struct Options {
    bool sockets = false;
    std::size_t maxLineBytes = kMaxLineBytes;
    int input = -1;             ///< served instead of a pipe when given
    bool readOutputNow = true;  ///< else the client starts reading with readOutput()
  };

  LoopSession(Server& server, Options options) : server_(server) {
    if (options.input < 0) {
      EXPECT_EQ(options.sockets ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, input_) : ::pipe(input_),
                0);
    } else {
      input_[0] = ::dup(options.input);
    }
    EXPECT_EQ(options.sockets ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, output_) : ::pipe(output_),
              0);
    if (options.readOutputNow) readOutput();
    transport_.emplace(input_[0], output_[1], options.maxLineBytes);
    served_ = std::async(std::launch::async, [this] { server_.serve(*transport_, context_); });
  }

  ~LoopSession() {
    // A test that stopped early still lets serving end: the client reads, and its input ends.
    if (output_[1] >= 0 && !collected_.valid()) readOutput();
    endInput();
    if (served_.valid()) served_.wait();
    work_.reset();
    thread_.join();
    for (int fd : {input_[0], output_[0], output_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  asio::io_context& loop() { return context_; }
  /// Whether the served input descriptor is non-blocking, which only its owner may decide.
  bool inputNonBlocking() const { return (::fcntl(input_[0], F_GETFL) & O_NONBLOCK) != 0; }
  bool send(const std::string& bytes) { return writeAll(input_[1], bytes); }
  void endInput() {
    if (input_[1] >= 0) ::close(input_[1]);
    input_[1] = -1;
  }
  void readOutput() {
    collected_ = std::async(std::launch::async, [fd = output_[0]] { return readAllLines(fd); });
  }
  bool servedWithin(std::chrono::milliseconds patience) {
    return served_.wait_for(patience) == std::future_status::ready;
  }

  /// Waits for the input to end and serving to stop; every line the client got.
  std::vector<std::string> finish() {
    EXPECT_TRUE(servedWithin(kPatience));
    // Work that the loop still has, responses given there included, goes first.
    std::promise<void> drained;
    asio::post(context_, [&] { drained.set_value(); });
    drained.get_future().wait();
    server_.stop();
    ::close(output_[1]);
    output_[1] = -1;
    return collected_.get();
  }

 private:
  Server& server_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_{[this] { context_.run(); }};
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  std::optional<StdioTransport> transport_;
  std::future<void> served_;
  std::future<std::vector<std::string>> collected_;
};

std::string echoLine(int id, const std::string& payload) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"echo","params":{"p":")" +
         payload + "\"}}\n";
}

std::string echoLines(int count, const std::string& payload) {
  std::string lines;
  for (int id = 0; id < count; ++id) lines += echoLine(id, payload);
  return lines;
}

/// The ids of the answers, each checked to be a whole line that answers with a result, which
/// echoes `payload` when one is given.
std::multiset<std::int64_t> answeredIDs(const std::vector<std::string>& lines,
                                        std::optional<std::string> payload = std::nullopt) {
  std::multiset<std::int64_t> ids;
  for (const std::string& line : lines) {
    auto value = readJSON(line);
    if (!value || !value->find("result")) {
      ADD_FAILURE() << "not an answer: " << line.substr(0, 80);
      continue;
    }
    if (payload) {
      EXPECT_EQ(*value->find("result")->find("p"), AgentValue(*payload));
    }
    ids.insert(value->find("id")->asInteger().value_or(-1));
  }
  return ids;
}

std::multiset<std::int64_t> idsUpTo(int count) {
  std::multiset<std::int64_t> ids;
  for (int id = 0; id < count; ++id) ids.insert(id);
  return ids;
}

class LoopServingTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(PipeAndSocket, LoopServingTest, ::testing::Bool(),
                         [](const auto& kind) { return kind.param ? "Socket" : "Pipe"; });

TEST_P(LoopServingTest, EveryResponseArrivesOnceAsAWholeLine) {
  constexpr int kRequests = 300;
  Server server(testIdentity(), testCapabilities());
  addTestHandlers(server);
  LoopSession session(server, {.sockets = GetParam()});
  // Answers on the loop's thread, some larger than a pipe takes at once, so that a write
  // there stops part way and the writer thread finishes it.
  const std::string payload(20'000, 'x');
  ASSERT_TRUE(session.send(echoLines(kRequests, payload)));
  session.endInput();
  EXPECT_EQ(answeredIDs(session.finish(), payload), idsUpTo(kRequests));
  // The input's flags belong to the process that gave it (a terminal's, say): waiting for it
  // on the loop leaves them as they were.
  EXPECT_FALSE(session.inputNonBlocking());
}

TEST_P(LoopServingTest, ResponsesFromOtherThreadsStillArrive) {
  constexpr int kRequests = 200;
  Server server(testIdentity(), testCapabilities());
  KeptRequests kept(server);
  LoopSession session(server, {.sockets = GetParam()});
  std::string requests;
  for (int id = 0; id < kRequests; ++id) requests += keepLine(id) + "\n";
  ASSERT_TRUE(session.send(requests));
  std::vector<Request> pending = kept.await(kRequests);
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(kRequests));

  // Half answered from a thread of the test's, half from the loop, interleaved.
  std::thread responder([&] {
    for (int id = 0; id < kRequests; id += 2) pending[id].respond(AgentValue::emptyObject());
  });
  for (int id = 1; id < kRequests; id += 2) {
    asio::post(session.loop(), [&, id] { pending[id].respond(AgentValue::emptyObject()); });
  }
  responder.join();
  session.endInput();
  EXPECT_EQ(answeredIDs(session.finish()), idsUpTo(kRequests));
}

TEST(LoopServingEdgeTest, LinesTooLongAndALastLineWithoutNewlineAreHandledAsBefore) {
  Server server(testIdentity(), testCapabilities());
  LoopSession session(server, {.maxLineBytes = 1000});
  // The long line comes in several reads, past the bound and on; the last line has no newline.
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  for (int piece = 0; piece < 5; ++piece) {
    ASSERT_TRUE(session.send(std::string(700, ' ')));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(session.send("x\n" + ping + "\n" + ping));
  session.endInput();
  EXPECT_EQ(
      session.finish(),
      (std::vector<std::string>{
          R"({"error":{"code":-32700,"data":{"detail":"The line is too long."},)"
          R"("message":"Parse error: The line is too long."},"jsonrpc":"2.0"})",
          R"({"id":2,"jsonrpc":"2.0","result":{}})", R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
}

TEST(LoopServingEdgeTest, InputFromARegularFileIsServedAsBefore) {
  constexpr int kRequests = 50;
  const std::string payload = "from a file";
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(writeAll(::fileno(file), echoLines(kRequests, payload)));
  ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);

  Server server(testIdentity(), testCapabilities());
  addTestHandlers(server);
  LoopSession session(server, {.input = ::fileno(file)});
  EXPECT_EQ(answeredIDs(session.finish(), payload), idsUpTo(kRequests));
  std::fclose(file);
}

TEST(LoopServingEdgeTest, ReadingWaitsWhileMuchOutputWaitsForTheClient) {
  // About 24 MiB of answers, past the 16 MiB that may wait, from much less input.
  constexpr int kRequests = 400;
  const std::string payload(60'000, 'y');
  Server server(testIdentity(), testCapabilities());
  addTestHandlers(server);
  LoopSession session(server, {.readOutputNow = false});
  auto sent = std::async(std::launch::async, [&] {
    bool written = session.send(echoLines(kRequests, payload));
    session.endInput();
    return written;
  });

  // The client reads nothing for a while: the server stops taking its input.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  session.readOutput();
  ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(answeredIDs(session.finish(), payload), idsUpTo(kRequests));
}

}  // namespace
}  // namespace pallax::mcp
