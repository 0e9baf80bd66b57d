// Serving on a loop: input read when the loop finds it ready, responses given on the loop's
// thread written there and the rest by the writer thread, every line whole and once; input
// the reactor refuses (a regular file) served as before; reading held back while output waits
// for a client that does not read; lines too long to keep, and a last line without its newline.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mcp/server.h"
#include "mcp/test_server.h"
#include "mcp/transport.h"

namespace pallax::mcp {
namespace {

/// An io_context run by a thread of its own, as the embedder's queue.
class Loop {
 public:
  Loop() : thread_([this] { context_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  asio::io_context& context() { return context_; }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

/// Reads every line from `fd` until end of file.
std::vector<std::string> readAllLines(int fd) {
  std::vector<std::string> lines;
  std::string pending;
  char buffer[65536];
  for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<std::size_t>(count));
    for (std::size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
    }
  }
  if (!pending.empty()) lines.push_back(pending);  // a torn last line shows up as bad JSON
  return lines;
}

bool writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t count = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

std::string echoLine(int id, const std::string& payload) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"echo","params":{"p":")" + payload + "\"}}\n";
}

/// The ids of the answers, each checked to be a whole line that echoes `payload`.
std::multiset<std::int64_t> echoedIDs(const std::vector<std::string>& lines,
                                      const std::string& payload) {
  std::multiset<std::int64_t> ids;
  for (const std::string& line : lines) {
    auto value = readJSON(line);
    if (!value || !value->find("result")) {
      ADD_FAILURE() << "not an answer: " << line.substr(0, 80);
      continue;
    }
    EXPECT_EQ(*value->find("result")->find("p"), AgentValue(payload));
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
  int input[2], output[2];
  ASSERT_EQ(GetParam() ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, input) : ::pipe(input), 0);
  ASSERT_EQ(GetParam() ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, output) : ::pipe(output), 0);
  auto collected = std::async(std::launch::async, [&] { return readAllLines(output[0]); });

  Loop loop;
  Server server(testIdentity(), testCapabilities());
  addTestHandlers(server);
  StdioTransport transport(input[0], output[1]);
  auto served = std::async(std::launch::async, [&] { server.serve(transport, loop.context()); });

  // Answers on the loop's thread, some larger than a pipe takes at once, so that a write
  // there stops part way and the writer thread finishes it.
  const std::string payload(20'000, 'x');
  std::string requests;
  for (int id = 0; id < kRequests; ++id) requests += echoLine(id, payload);
  ASSERT_TRUE(writeAll(input[1], requests));
  ::close(input[1]);
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  server.stop();
  ::close(output[1]);

  EXPECT_EQ(echoedIDs(collected.get(), payload), idsUpTo(kRequests));
  ::close(input[0]);
  ::close(output[0]);
}

TEST_P(LoopServingTest, ResponsesFromOtherThreadsStillArrive) {
  constexpr int kRequests = 200;
  int input[2], output[2];
  ASSERT_EQ(GetParam() ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, input) : ::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  auto collected = std::async(std::launch::async, [&] { return readAllLines(output[0]); });

  Loop loop;
  Server server(testIdentity(), testCapabilities());
  KeptRequests kept(server);
  StdioTransport transport(input[0], output[1]);
  auto served = std::async(std::launch::async, [&] { server.serve(transport, loop.context()); });
  std::string requests;
  for (int id = 0; id < kRequests; ++id) requests += keepLine(id) + "\n";
  ASSERT_TRUE(writeAll(input[1], requests));
  std::vector<Request> pending = kept.await(kRequests);
  ASSERT_EQ(pending.size(), static_cast<std::size_t>(kRequests));

  // Half answered from a thread of the test's, half from the loop, interleaved.
  std::thread responder([&] {
    for (int id = 0; id < kRequests; id += 2) pending[id].respond(AgentValue::emptyObject());
  });
  for (int id = 1; id < kRequests; id += 2) {
    asio::post(loop.context(), [&, id] { pending[id].respond(AgentValue::emptyObject()); });
  }
  responder.join();
  ::close(input[1]);
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  std::promise<void> drained;
  asio::post(loop.context(), [&] { drained.set_value(); });
  drained.get_future().wait();
  server.stop();
  ::close(output[1]);

  std::multiset<std::int64_t> ids;
  for (const std::string& line : collected.get()) {
    auto value = readJSON(line);
    ASSERT_TRUE(value && value->find("result")) << line;
    ids.insert(value->find("id")->asInteger().value_or(-1));
  }
  EXPECT_EQ(ids, idsUpTo(kRequests));
  ::close(input[0]);
  ::close(output[0]);
}

TEST(LoopServingEdgeTest, LinesTooLongAndALastLineWithoutNewlineAreHandledAsBefore) {
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);
  auto collected = std::async(std::launch::async, [&] { return readAllLines(output[0]); });

  Loop loop;
  Server server(testIdentity(), testCapabilities());
  StdioTransport transport(input[0], output[1], 1000);
  auto served = std::async(std::launch::async, [&] { server.serve(transport, loop.context()); });
  // The long line comes in several reads, past the bound and on; the last line has no newline.
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  for (int piece = 0; piece < 5; ++piece) {
    ASSERT_TRUE(writeAll(input[1], std::string(700, ' ')));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(writeAll(input[1], "x\n" + ping + "\n" + ping));
  ::close(input[1]);
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  server.stop();
  ::close(output[1]);

  EXPECT_EQ(collected.get(),
            (std::vector<std::string>{
                R"({"error":{"code":-32700,"data":{"detail":"The line is too long."},)"
                R"("message":"Parse error: The line is too long."},"jsonrpc":"2.0"})",
                R"({"id":2,"jsonrpc":"2.0","result":{}})", R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
  ::close(input[0]);
  ::close(output[0]);
}

TEST(LoopServingEdgeTest, InputFromARegularFileIsServedAsBefore) {
  constexpr int kRequests = 50;
  const std::string payload = "from a file";
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string requests;
  for (int id = 0; id < kRequests; ++id) requests += echoLine(id, payload);
  ASSERT_TRUE(writeAll(::fileno(file), requests));
  ASSERT_EQ(::lseek(::fileno(file), 0, SEEK_SET), 0);
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  auto collected = std::async(std::launch::async, [&] { return readAllLines(output[0]); });

  Loop loop;
  Server server(testIdentity(), testCapabilities());
  addTestHandlers(server);
  StdioTransport transport(::fileno(file), output[1]);
  auto served = std::async(std::launch::async, [&] { server.serve(transport, loop.context()); });
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  server.stop();
  ::close(output[1]);

  EXPECT_EQ(echoedIDs(collected.get(), payload), idsUpTo(kRequests));
  std::fclose(file);
  ::close(output[0]);
}

TEST(LoopServingEdgeTest, ReadingWaitsWhileMuchOutputWaitsForTheClient) {
  // About 24 MiB of answers, past the 16 MiB that may wait, from much less input.
  constexpr int kRequests = 400;
  const std::string payload(60'000, 'y');
  int input[2], output[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::pipe(output), 0);

  Loop loop;
  Server server(testIdentity(), testCapabilities());
  addTestHandlers(server);
  StdioTransport transport(input[0], output[1]);
  auto served = std::async(std::launch::async, [&] { server.serve(transport, loop.context()); });
  auto sent = std::async(std::launch::async, [&] {
    std::string requests;
    for (int id = 0; id < kRequests; ++id) requests += echoLine(id, payload);
    bool written = writeAll(input[1], requests);
    ::close(input[1]);
    return written;
  });

  // The client reads nothing for a while: the server stops taking its input.
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  auto collected = std::async(std::launch::async, [&] { return readAllLines(output[0]); });
  ASSERT_EQ(sent.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  ASSERT_EQ(served.wait_for(kPatience), std::future_status::ready);
  server.stop();
  ::close(output[1]);

  EXPECT_EQ(echoedIDs(collected.get(), payload), idsUpTo(kRequests));
  ::close(input[0]);
  ::close(output[0]);
}

}  // namespace
}  // namespace pallax::mcp
