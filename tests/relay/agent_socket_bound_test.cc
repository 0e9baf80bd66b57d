// The bound on a received line where the line comes over several reads: the channel tests it
// before taking more of the line in, so the test must count the line from its start, not from
// the read at hand.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/agent_socket.h"

namespace pallax {
namespace {

using namespace std::chrono_literals;

struct BoundCase {
  const char* name;
  std::vector<std::string> pieces;  ///< written one at a time, each a read of its own if it can
  std::vector<std::string> lines;   ///< delivered
  bool closes;                      ///< whether the channel shuts down on them
};

TEST(AgentSocketBoundTest, ALineOverSeveralReadsIsMeasuredFromItsStart) {
  constexpr std::size_t kBound = 8;
  const BoundCase cases[] = {
      {"at the bound, the newline in a later read",
       {"1234", "5678\nab\n"},
       {"12345678", "ab"},
       false},
      {"at the bound, the newline alone", {"12345678", "\n"}, {"12345678"}, false},
      {"one over, the newline in a later read", {"1234", "56789\nab\n"}, {}, true},
      {"one over, no newline yet", {"ok\n1234", "56789"}, {"ok"}, true},
  };
  for (const BoundCase& each : cases) {
    SCOPED_TRACE(each.name);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::thread queue([&] { context.run(); });

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool closed = false;
    std::shared_ptr<AgentSocket> socket;
    auto onLoop = [&](std::function<void()> step) {
      std::promise<void> done;
      asio::post(context, [&] {
        step();
        done.set_value();
      });
      done.get_future().wait();
    };
    onLoop([&] {
      socket = AgentSocket::make(
          ends[0], context,
          [&](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
            changed.notify_all();
          },
          [&] {
            std::lock_guard lock(mutex);
            closed = true;
            changed.notify_all();
          },
          kBound);
    });
    for (const std::string& piece : each.pieces) {
      EXPECT_EQ(::send(ends[1], piece.data(), piece.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(20ms);  // so that the channel reads it apart from the next
    }
    if (!each.closes) {
      // Still open: a further line is delivered after the others.
      EXPECT_EQ(::send(ends[1], "z\n", 2, MSG_NOSIGNAL), 2);
    }
    std::vector<std::string> expected = each.lines;
    if (!each.closes) expected.push_back("z");
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(
          lock, 30s, [&] { return closed || (!each.closes && lines.size() >= expected.size()); }));
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(closed, each.closes);
    }
    onLoop([&] { socket->close(); });
    socket.reset();
    work.reset();
    queue.join();
    ::close(ends[1]);
  }
}

}  // namespace
}  // namespace pallax
