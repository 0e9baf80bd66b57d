// The lines waiting for the client, and the one thread that writes them, so that the loop
// never waits for a slow client. The outbox counts the bytes that wait, so that the server can
// stop taking work while too many do.
#pragma once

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

class Outbox {
 public:
  /// Starts the writer thread on `transport`. `drained` runs on the writer thread each time
  /// the bytes waiting fall to `limit` or below after having been above it, until finish()
  /// begins; it runs under the outbox's lock, so it must not call the outbox.
  Outbox(std::shared_ptr<LineTransport> transport, std::size_t limit,
         std::function<void()> drained);
  /// finish() with no grace, unless it ran already.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// Queues one whole line (without its newline), from any thread, without waiting. When
  /// nothing else waits, what the client takes at once is written at once, on the calling
  /// thread, and only the rest is queued. Dropped once the client is gone or the outbox has
  /// finished.
  void push(std::string line);
  /// Whether more than the limit waits to be written while the client still takes lines.
  bool full() const;

  /// Writes what is queued for at most `grace`, then drops the rest and ends the writer
  /// thread; a writer still blocked on a client that stopped reading is left to end by itself.
  void finish(std::chrono::milliseconds grace);

 private:
  /// What the writer thread shares with the outbox; it outlives the outbox while a write to a
  /// client that does not read holds the thread.
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

}  // namespace pallax::mcp
