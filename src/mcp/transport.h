// The line transport an MCP server speaks over: one JSON-RPC message per line, read from one
// descriptor and written to another with the loop's own operations.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "wire/line_framer.h"

namespace pallax::mcp {

/// The longest input line a transport keeps. A longer one is skipped up to its newline, so
/// that memory stays bounded whatever the peer sends.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

/// Reads lines from one descriptor and writes lines to another, on the loop: reads go into the
/// framer's room, and each write sends together every line queued while the one before was
/// going out. Every member runs on the loop's thread.
///
/// How each kind of descriptor is served: pipes, sockets and terminals are waited on by the
/// loop's reactor, which needs them non-blocking, so the transport makes them so while it
/// serves; regular files (and the null device), which the reactor cannot wait on and which
/// never make a read or a write wait, are read and written at once, a read per turn of the
/// loop. Whatever the transport changed is put back when it lets its descriptors go (letGo()),
/// since whoever gave them shares them: they stay open, with the flags that they came with.
class LineTransport {
 public:
  /// Gets each line read, without its newline (or a carriage return before it), lent for the
  /// call where it lies in the framer's buffer, kJsonPadding readable bytes after it; a line
  /// longer than the bound comes cut, with `overlong` set.
  using OnLine = std::function<void(const FramedLine& line)>;
  /// The input has ended (or cannot be read), after its last line.
  using OnEnd = std::function<void()>;
  /// A write has ended: waiting() may have fallen.
  using OnWritten = std::function<void()>;

  /// Serves `input` and `output`, two distinct descriptors that stay its caller's.
  LineTransport(asio::io_context& loop, int input, int output,
                std::size_t maxLineBytes = kMaxLineBytes);
  /// Lets the descriptors go, if it has not.
  ~LineTransport();
  LineTransport(const LineTransport&) = delete;
  LineTransport& operator=(const LineTransport&) = delete;

  /// Starts reading: each line goes to `onLine`, then the end to `onEnd`; `onWritten` runs
  /// after each write.
  void start(OnLine onLine, OnEnd onEnd, OnWritten onWritten);
  /// While held, no line is delivered and nothing more is read; on release, the lines already
  /// read come first.
  void holdInput(bool hold);

  /// Queues one line (without its newline) to go out at the end of this turn of the loop,
  /// together with every other line queued by then. Dropped once the output is gone (its reader
  /// has left, or it failed) or has been let go.
  void send(std::string line);
  /// The bytes queued and not written yet; none once the output is gone.
  std::size_t waiting() const;

  /// Writes what waits for at most `grace`, then lets the descriptors go and posts `done`.
  void finish(std::chrono::milliseconds grace, std::function<void()> done);
  /// Ends every read and write at once and gives the descriptors back, flags as they came.
  void letGo();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pallax::mcp
