// The outbox: lines queued while the client is slow are written later in order, several per
// write, and the reader is held back while too much waits.
#include "mcp/outbox.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "mcp/test_server.h"

namespace pallax::mcp {
namespace {

TEST(OutboxTest, LinesQueuedWhileTheClientIsSlowArriveInOrder) {
  MemoryTransport transport;
  Outbox outbox(transport);
  transport.holdWrites(true);
  outbox.push("1");
  outbox.push("2");
  outbox.push("3");
  auto heldBack = std::async(std::launch::async, [&] { outbox.waitBelow(2); });
  EXPECT_EQ(heldBack.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  transport.holdWrites(false);
  EXPECT_EQ(heldBack.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(transport.waitForLines(3, kPatience), (std::vector<std::string>{"1", "2", "3"}));
  outbox.finish(std::chrono::milliseconds(1000));
  EXPECT_TRUE(transport.closed());
  outbox.push("after");  // dropped quietly
  EXPECT_EQ(transport.written().size(), 3u);
}

TEST(OutboxTest, AClientThatIsGoneReleasesTheReader) {
  MemoryTransport transport;
  Outbox outbox(transport);
  transport.close();
  outbox.push(std::string(1000, 'x'));
  auto released = std::async(std::launch::async, [&] { outbox.waitBelow(10); });
  EXPECT_EQ(released.wait_for(kPatience), std::future_status::ready);
}

/// A client that takes only a few bytes of an immediate write, and everything later.
class StingyTransport final : public LineTransport {
 public:
  std::optional<InputLine> readLine() override { return std::nullopt; }
  bool writeLine(std::string_view line) override {
    std::lock_guard lock(mutex_);
    bytes_ += line;
    bytes_ += '\n';
    return true;
  }
  std::optional<std::size_t> writeNow(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    std::size_t taken = std::min<std::size_t>(bytes.size(), taking_);
    bytes_ += bytes.substr(0, taken);
    return taken;
  }
  void close() override {}

  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  std::size_t taking_ = 3;

 private:
  std::mutex mutex_;
  std::string bytes_;
};

TEST(OutboxTest, WhatAnImmediateWriteLeavesIsWrittenFirstAndWhole) {
  for (std::size_t taking : {0, 3, 5, 6}) {  // nothing, part, all but the newline, all
    StingyTransport transport;
    transport.taking_ = taking;
    {
      Outbox outbox(transport);
      outbox.push("first");
      outbox.push([](std::string& out) { out += "second"; }, 6);
      outbox.push("third");
      outbox.finish(kPatience);
    }
    EXPECT_EQ(transport.bytes(), "first\nsecond\nthird\n") << taking;
  }
}

}  // namespace
}  // namespace pallax::mcp
