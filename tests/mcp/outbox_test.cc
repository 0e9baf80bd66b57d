// The outbox: lines queued while the client is slow are written later in order, several per
// write, and the reader is held back while too much waits.
#include "mcp/outbox.h"

#include <gtest/gtest.h>

#include <future>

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

}  // namespace
}  // namespace pallax::mcp
