// The line channel over one connected stream socket: whole lines out, every received line to a
// callback, driven by readiness waits on an Asio io_context that a single thread runs (the
// channel's queue). Nothing here locks: every step runs on that thread.
#pragma once

#include <sys/un.h>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure.h"

namespace pallax {

/// A readiness watcher bound to an io_context's own executor: its handlers run without the
/// type-erased executor of the default, which a wait would otherwise copy and track.
using AgentWatcher = asio::posix::basic_stream_descriptor<asio::io_context::executor_type>;

/// Why a connect failed: a path that does not fit the address, or a failed system call.
using ConnectError = std::variant<AgentFailure, SystemError>;

/// Owns the closing of one descriptor. The descriptor is closed only after every wait on it has
/// ended, so no wait handler ever sees it closed, or reused by a later descriptor. Each
/// outstanding wait counts as one source; `sources` starts at 1, the reader. Every member runs
/// on the queue, and calling one elsewhere stops the process.
class AgentDescriptorLifetime {
 public:
  using Callback = std::function<void()>;

  /// Takes ownership of `descriptor`. `onClose` runs once, on the queue, right after the close.
  AgentDescriptorLifetime(int descriptor, asio::io_context& context, Callback onClose);
  AgentDescriptorLifetime(const AgentDescriptorLifetime&) = delete;
  AgentDescriptorLifetime& operator=(const AgentDescriptorLifetime&) = delete;

  /// Counts a new wait in; never once closing has begun.
  void retainSource();
  /// Counts a wait out. The last one out after closing has begun closes the descriptor.
  void releaseSource();
  /// Runs `completion` once the descriptor is closed: at once when it already is.
  void whenClosed(Callback completion);
  /// No wait may start any more; every outstanding wait ends, as cancelled.
  void beginClosing();
  /// Ends the outstanding write wait alone, as cancelled.
  void cancelWriter();

  /// The readiness waits on the descriptor: one registration with the reactor per descriptor.
  AgentWatcher& watcher() { return watcher_; }
  /// The slot a write wait binds to, so that cancelWriter() reaches it and not the reader.
  asio::cancellation_slot writerSlot() { return writerCancel_.slot(); }
  bool closed() const { return closed_; }
  /// Whether the calling thread is the queue's.
  bool onQueue() const { return context_.get_executor().running_in_this_thread(); }

 private:
  void requireQueue() const;
  void closeNow();

  int descriptor_;
  asio::io_context& context_;
  AgentWatcher watcher_;
  asio::cancellation_signal writerCancel_;
  Callback onClose_;
  int sources_ = 1;
  bool closing_ = false;
  bool closed_ = false;
  std::vector<Callback> completions_;
};

/// A non-blocking line channel over a connected stream descriptor. Each line is written with one
/// newline byte after it; each received line is lent to `onLine` for the call, where it lies in
/// the channel's buffer, without its newline (a carriage return before it stays). The channel ends
/// on end of file, an error, a received line longer than `maxLine`, close() or destruction; its
/// owner learns of the end only through `onClose`.
class AgentSocket : public std::enable_shared_from_this<AgentSocket> {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  using OnClose = std::function<void()>;

  /// Bytes asked of each read.
  static constexpr std::size_t kReadChunk = 65536;
  /// A receive buffer grown past this by long lines is given back once little is left in it.
  static constexpr std::size_t kKeptInput = std::size_t{4} << 20;
  /// The longest line accepted by default, so that a broken peer cannot grow memory without end.
  static constexpr std::size_t kMaxLine = std::size_t{256} << 20;

  /// The Unix-domain address of `path`; fails with "endpoint_path" for paths over 103 bytes.
  static Outcome<sockaddr_un> socketAddress(std::string_view path);
  /// A connected, non-blocking descriptor for the socket at `path`, whose peer runs as our
  /// effective user. A peer of another user counts as a failed connect (EPERM).
  static Outcome<int, ConnectError> connect(std::string_view path);

  /// Starts a channel over `descriptor`, which it owns from now on, on `context` (which one
  /// thread runs). Reading begins at once. Callbacks run on the queue. Any thread.
  static std::shared_ptr<AgentSocket> make(int descriptor, asio::io_context& context, OnLine onLine,
                                           OnClose onClose, std::size_t maxLine = kMaxLine);
  /// A channel still open shuts down on the queue, as by close().
  ~AgentSocket();
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  /// Queues one line (without its newline); lines go out in the order of the calls. A line sent
  /// after the channel has shut down is dropped. Any thread.
  void send(std::string line);
  /// Shuts the channel down; `then` runs on the queue once the descriptor is closed. Any thread.
  void close(std::function<void()> then);
  /// While held, no line is delivered and nothing more is read, so that the peer's writes
  /// fill the socket; on release, the lines already received come first. On the queue.
  void holdInput(bool hold);

 private:
  AgentSocket(int descriptor, asio::io_context& context, OnLine onLine, OnClose onClose,
              std::size_t maxLine);

  void startReading();
  void awaitReadable();
  /// Waits for input again, unless input is held: the reader then idles, keeping its source.
  void continueReading();
  void readAvailable();
  void scanLines();
  void releaseInput();
  void flush();
  void awaitWritable();
  void shutDown();

  int descriptor_;
  OnLine onLine_;
  std::size_t maxLine_;
  std::shared_ptr<AgentDescriptorLifetime> lifetime_;
  std::uint64_t writer_ = 0;  ///< the outstanding write wait's generation; 0 for none
  std::uint64_t writerGeneration_ = 0;
  std::string input_;
  std::size_t scanOffset_ = 0;
  std::vector<std::string> output_;  ///< each slot a line with its newline; "" once written
  std::size_t outputIndex_ = 0;
  std::size_t outputOffset_ = 0;
  bool closed_ = false;
  bool delivering_ = false;    ///< a line of input_ is with onLine_, so input_ must stay
  bool held_ = false;          ///< holdInput(true): no line is delivered, nothing is read
  bool readerIdle_ = false;    ///< held with no read wait: the reader's source is still counted
  bool flushPosted_ = false;   ///< a flush of the lines sent waits on the queue
  std::size_t stepLines_ = 0;  ///< lines sent in the current step
  bool sendAtOnce_ = true;     ///< the last step sent one line: a step's first goes at once
};

}  // namespace pallax
