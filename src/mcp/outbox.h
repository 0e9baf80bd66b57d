// The lines waiting for the client. The lines of one turn of the loop go out together at its
// end: written at once from the loop when the client takes them without waiting, or else handed
// to a writer thread of the outbox's own (started the first time it is needed), which writes
// them with one writev, so that the loop never waits for a slow client. The outbox counts the
// bytes that wait, so that the server can stop taking work while too many do.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/transport.h"

namespace pallax::mcp {

class Outbox {
 public:
  /// Writes to `transport`. `drained` runs, on the loop or the writer thread, each time the
  /// bytes waiting fall to `limit` or below after having been above it, until finish() begins;
  /// it runs under the outbox's lock, so it must not call the outbox.
  Outbox(std::shared_ptr<LineTransport> transport, std::size_t limit,
         std::function<void()> drained);
  /// finish() with no grace, unless it ran already.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  /// Queues one whole line (without its newline) for the end of the loop's turn, and tells
  /// whether it is the turn's first: its owner then has flush() run once the turn ends. On the
  /// loop. Dropped once the client is gone or the outbox has finished.
  bool push(std::string line);
  /// Sends the lines of the turn. On the loop.
  void flush();
  /// Whether more than the limit waits to be written while the client still takes lines.
  bool full() const;

  /// Writes what was handed on for at most `grace`, then drops the rest and ends the writer
  /// thread; a writer still blocked on a client that stopped reading is left to end by itself.
  /// Not on the loop, after the last flush().
  void finish(std::chrono::milliseconds grace);

 private:
  /// What the writer thread shares with the outbox; it outlives the outbox while a write to a
  /// client that does not read holds the thread.
  struct Shared;
  static void run(std::shared_ptr<Shared> shared, std::shared_ptr<LineTransport> transport);

  std::shared_ptr<Shared> shared_;
  std::vector<std::string> turn_;  ///< the lines of this turn, each with its newline; loop only
  std::thread writer_;
};

}  // namespace pallax::mcp
