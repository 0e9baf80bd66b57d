// The lines waiting for the client, and the one thread that writes them, so that whoever
// completes a request never waits for a slow client. Given the serving loop, lines queued on
// its thread are written there instead, as far as the client takes them at once: together
// when the loop's current step ends, or, while steps queue one line each, each at once. The
// writer thread writes the rest.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/transport.h"

namespace pallax::mcp {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  /// Starts the writer thread on `transport`, which must outlive finish(); `loop`, when
  /// given, is the serving loop, which must outlive finish() too.
  explicit Outbox(LineTransport& transport, asio::io_context* loop = nullptr);
  /// finish() at once, unless it ran already.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// Appends one whole line (without its newline) to the buffer it is given.
  using Render = std::function<void(std::string& out)>;

  /// Queues one whole line, from any thread, without waiting. Dropped once the client is gone
  /// or the outbox is finished.
  void push(std::string line);
  /// Queues a line that the writer thread renders when it writes it, so that whoever answers
  /// a request does not pay for writing a large result. `bytes` is a guess of its size.
  void push(Render render, std::size_t bytes);

  /// Whether more than `bytes` wait to be written while the client still takes lines.
  bool above(std::size_t bytes);
  /// Runs `resume` once no more than `bytes` wait (or the client is gone): at once, or on the
  /// thread that drains the queue below that. One at a time.
  void whenBelow(std::size_t bytes, std::function<void()> resume);

  /// Blocks while more than `bytes` wait to be written and the client still takes lines. The
  /// reading thread calls it, so that a client that sends but never reads cannot make the
  /// queue grow without bound.
  void waitBelow(std::size_t bytes);

  /// Writes what is queued for at most `grace`, then closes the transport, so that a client
  /// that stopped reading cannot hold the caller, and ends the writer thread.
  void finish(std::chrono::milliseconds grace);

 private:
  /// A queued line, or what renders it. A line is written from its byte `from` on: those
  /// before it went out already.
  struct Entry {
    std::string line;
    Render render;
    std::size_t bytes;
    std::size_t from = 0;

    /// What is left of the line to write.
    std::string_view rest() const { return std::string_view(line).substr(from); }
  };

  void push(Entry entry);
  void run();
  /// Joins a batch into joined_, one line after another, without the last newline.
  void join(const std::vector<Entry>& batch);
  /// Writes a batch in one call of the transport; false when the client is gone.
  bool write(const std::vector<Entry>& batch);
  /// On the loop's thread: writes what is queued as far as the client takes it at once, and
  /// leaves the rest to the writer thread. `stepEnded` for the flush that ends a step.
  void flushOnLoop(bool stepEnded);
  /// Counts `bytes` as written, under the lock; a failed write drops everything. Wakes those
  /// who wait for the queue to drain.
  void written(std::size_t bytes, bool failed, std::unique_lock<std::mutex>& lock);

  LineTransport& transport_;
  asio::io_context* loop_;
  std::mutex mutex_;
  std::condition_variable ready_;    ///< lines were queued, or finishing began
  std::condition_variable drained_;  ///< a batch was written, or writing failed
  std::vector<Entry> queue_;
  std::size_t pendingBytes_ = 0;  ///< queued or being written
  bool writing_ = false;          ///< a thread is writing: the writer thread, or the loop's
  bool flushPosted_ = false;      ///< a flush waits on the loop
  std::size_t stepLines_ = 0;     ///< lines queued on the loop in its current step
  bool writeAtOnce_ = true;       ///< the last step queued one line: a step's first goes at once
  std::size_t resumeBelow_ = 0;
  std::function<void()> resume_;  ///< whenBelow()'s, until it runs
  bool finishing_ = false;
  bool closed_ = false;  ///< the client is gone, or the grace has passed: lines are dropped
  std::string joined_;   ///< the writer's buffer for a batch of several lines
  std::vector<Entry> loopBatch_;  ///< the batch that the loop writes, kept for its room
  std::thread writer_;
};

}  // namespace pallax::mcp
