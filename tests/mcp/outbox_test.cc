// The outbox over a pipe: lines queued while the client is slow, over many turns of the loop,
// are written later, whole and in order; a client that is gone lets the server go on; finish()
// keeps to its grace whatever the client does.
#include "mcp/outbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace pallax::mcp {
namespace {

using std::chrono::milliseconds;

/// A pipe to a client: the outbox writes through a transport that owns the write end, and the
/// client reads the other end when the test says so.
class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    ignoreBrokenPipes();
    makeChannel(false, fds_);
    transport_ =
        std::make_shared<DescriptorTransport>(-1, fds_[1], DescriptorTransport::Ownership::owned);
  }
  ~OutboxTest() override {
    client_.reset();
    closeFd(fds_[0]);
  }

  /// The transport, handed over: the outbox that takes it decides when the pipe closes.
  std::shared_ptr<LineTransport> transport() { return std::move(transport_); }
  void clientReads() { client_.emplace(fds_[0]); }
  void clientLeaves() { closeFd(fds_[0]); }
  int clientEnd() const { return fds_[0]; }
  /// Every line the client read until the outbox let go of the pipe.
  std::vector<std::string> received() { return client_->all(); }

  /// Counts the outbox's drained() calls.
  std::function<void()> countDrains() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++drains_;
      drained_.notify_all();
    };
  }
  bool awaitDrain() {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, kPatience, [&] { return drains_ > 0; });
  }

 private:
  int fds_[2] = {-1, -1};
  std::shared_ptr<LineTransport> transport_;
  std::optional<LineCollector> client_;
  std::mutex mutex_;
  std::condition_variable drained_;
  int drains_ = 0;
};

TEST_F(OutboxTest, LinesQueuedWhileTheClientIsSlowArriveInOrder) {
  std::vector<std::string> lines;
  {
    Outbox outbox(transport(), 1000, countDrains());
    // Far more than the pipe holds while the client reads nothing.
    for (int i = 0; i < 2000; ++i) {
      lines.push_back("{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i % 200, 'p') +
                      "\"}");
      outbox.push(lines.back());
      if (i % 100 == 99) outbox.flush();  // the end of a turn of the loop
    }
    EXPECT_TRUE(outbox.full());

    clientReads();
    EXPECT_TRUE(awaitDrain());
    outbox.finish(kPatience);
    EXPECT_FALSE(outbox.full());
    outbox.push("after");  // dropped quietly
  }
  EXPECT_EQ(received(), lines);
}

TEST_F(OutboxTest, AClientThatIsGoneNoLongerHoldsTheServer) {
  clientLeaves();
  Outbox outbox(transport(), 1000, countDrains());
  outbox.push(std::string(10'000, 'x'));
  outbox.flush();
  // More than the limit waited for a moment; the failed write lets it go, and says so.
  EXPECT_TRUE(awaitDrain());
  EXPECT_FALSE(outbox.full());
  outbox.push(std::string(10'000, 'y'));
  EXPECT_FALSE(outbox.full());
  outbox.finish(kPatience);
}

TEST_F(OutboxTest, FinishKeepsToItsGraceWhenTheClientNeverReads) {
  const std::vector<std::string> lines = {std::string(1 << 20, 'a'), std::string(1 << 20, 'b'),
                                          std::string(1 << 20, 'c')};
  {
    Outbox outbox(transport(), kOutputBacklog, nullptr);
    for (const std::string& line : lines) outbox.push(line);
    outbox.flush();
    auto finished = std::async(std::launch::async, [&] { outbox.finish(milliseconds(50)); });
    ASSERT_EQ(finished.wait_for(kPatience), std::future_status::ready);
    outbox.push("after");  // dropped quietly
  }
  // The writer still blocked ends by itself once the client reads, and lets the pipe go: the
  // client sees whole lines in order, the first ones, and then the end.
  clientReads();
  std::vector<std::string> got = received();
  ASSERT_LE(got.size(), lines.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == lines[i]) << i;
}

TEST_F(OutboxTest, DrainedIsNotCalledOnceFinishHasReturned) {
  // The server's drained() goes to its loop, which may be gone once finish() has returned.
  std::atomic<bool> finished = false;
  std::atomic<int> lateCalls = 0;
  {
    Outbox outbox(transport(), 1000, [&] { lateCalls += finished ? 1 : 0; });
    outbox.push(std::string(1 << 20, 'a'));
    outbox.flush();
    // The writer has begun the line: the client gets its first byte, and the pipe is full.
    char first;
    ASSERT_EQ(::read(clientEnd(), &first, 1), 1);
    outbox.finish(milliseconds(50));
    finished = true;
  }
  // The writer ends by itself once the client has read the line, and lets the pipe go.
  clientReads();
  EXPECT_EQ(received().size(), 1u);
  EXPECT_EQ(lateCalls, 0);
}

}  // namespace
}  // namespace pallax::mcp
