// The line transport an MCP server speaks over: one JSON-RPC message per line.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallax::mcp {

/// The longest input line a transport keeps. A longer one is skipped up to its newline, so
/// that memory stays bounded whatever the peer sends.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

/// One line of input: its text without the newline (and without a carriage return before
/// it), or, for a line longer than kMaxLineBytes, no text and `overlong` set.
struct InputLine {
  std::string text;
  bool overlong = false;
};

/// Reading happens on one thread and writing on another; close() may be called from any
/// thread: it makes later writes fail quietly and ends a write blocked on a peer that does
/// not read.
///
/// A transport over descriptors may also be driven by readiness: its input is read when a
/// reactor finds it readable, and output is written as far as it goes without blocking. The
/// defaults say that this one cannot.
class LineTransport {
 public:
  virtual ~LineTransport() = default;
  /// Blocks for the next line. None at end of input or on a read error.
  virtual std::optional<InputLine> readLine() = 0;
  /// Writes `line` and a newline in full, blocking while the peer is slow. `line` may hold
  /// several lines joined by newlines; they are written as one piece. False when the peer is
  /// gone or the transport is closed.
  virtual bool writeLine(std::string_view line) = 0;
  virtual void close() = 0;

  /// The descriptor whose readiness announces input for readAvailable(), or -1.
  virtual int inputDescriptor() const { return -1; }
  /// Reads once, without blocking once the input descriptor is readable, and appends every
  /// whole line now buffered to `lines`. False when the input has ended (its last lines
  /// appended first). Not mixed with readLine().
  virtual bool readAvailable(std::vector<InputLine>& lines);
  /// Writes as much of `bytes` as the peer takes without blocking (which may be nothing);
  /// the count written, or none when the peer is gone or the transport is closed. Never
  /// concurrent with writeLine().
  virtual std::optional<std::size_t> writeAvailable(std::string_view bytes);
};

/// Standard input and output (descriptors 0 and 1), read and written with blocking calls.
/// Works with pipes, files and terminals; never changes the descriptors' flags, and never
/// closes them, so their numbers cannot be reused by accident while a write is under way.
/// An output pipe is grown to hold 1 MiB, where the system allows it.
class StdioTransport final : public LineTransport {
 public:
  StdioTransport() : StdioTransport(0, 1) {}
  /// Over other descriptors, and with another line bound, as tests do.
  StdioTransport(int input, int output, std::size_t maxLineBytes = kMaxLineBytes);
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  std::optional<InputLine> readLine() override;
  /// Not the input itself but an epoll instance of the transport's own, readable while the
  /// input is: a reactor makes what it waits on non-blocking, and the input's flags are shared
  /// with whoever gave it (a terminal's shell, say). -1 for input that cannot be waited on,
  /// such as a regular file.
  int inputDescriptor() const override { return readiness_; }
  bool readAvailable(std::vector<InputLine>& lines) override;
  std::optional<std::size_t> writeAvailable(std::string_view bytes) override;
  /// Waits for room with poll() and writes only what the descriptor takes without blocking
  /// (see writeSome), so close() ends a write to a peer that stopped reading within a short
  /// interval.
  bool writeLine(std::string_view line) override;
  void close() override;

  /// What the output descriptor is, which decides how much one write may carry.
  enum class Output { socket, pipe, other };

 private:
  /// Reads more input after end_; false at end of input or on a read error. When `wait` is
  /// false, a descriptor with nothing to read gives true at once.
  bool fill(bool wait);
  /// Takes the next whole line from the buffer, if there is one, dropping a line that grows
  /// too long as it comes.
  std::optional<InputLine> bufferedLine();
  /// What is left at the end of input: a last line without its newline, if any.
  std::optional<InputLine> lastLine();
  /// Moves the unread input to the front of the buffer, growing it when room is short.
  void makeRoom();
  /// Takes the line that ends at buffer_[newline] and consumes it with its newline.
  InputLine takeLine(std::size_t newline);

  int input_;
  int output_;
  int readiness_ = -1;  ///< the epoll instance that watches input_
  Output outputKind_;
  std::size_t maxLineBytes_;
  /// Unread input is [start_, end_) of the capacity_ bytes. Sized by hand, so that one long
  /// line costs what it needs and no more.
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  ///< bytes after start_ known to hold no newline
  bool ended_ = false;
  bool noWaitReads_ = true;   ///< whether reads may ask not to wait (RWF_NOWAIT)
  bool noWaitWrites_ = true;  ///< the same for writes to a pipe
  bool skipping_ = false;     ///< inside a line longer than maxLineBytes_, dropped as it comes
  std::atomic<bool> closed_ = false;
};

}  // namespace pallax::mcp
