// The line channel over one connected stream socket: whole lines out, every received line to a
// callback, on the loop's io_context. Asio's own operations do the waiting: each read feeds a
// LineFramer, and each write sends together every line queued while the one before was going
// out. A handler holds the channel while it waits, so nothing counts waits by hand.
#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"
#include "wire/line_framer.h"

namespace pallax {

/// A non-blocking line channel over a connected stream socket. Each line is written with one
/// newline byte after it; each received line is lent to `onLine` for the call, where it lies in
/// the channel's buffer, without its newline and followed by kJsonPadding readable bytes. The
/// channel ends on end of file, an error, a received line longer than its bound, or close();
/// its owner learns of the end through `onClose`. Every member runs on the loop.
class AgentSocket : public std::enable_shared_from_this<AgentSocket> {
 public:
  using OnLine = std::function<void(std::string_view line)>;
  using OnClose = std::function<void()>;

  /// The longest line accepted by default, so that a broken peer cannot grow memory without end.
  static constexpr std::size_t kMaxLine = std::size_t{256} << 20;

  /// A connected, non-blocking descriptor for the socket at `path`, whose peer runs as our
  /// effective user; else the system call that failed, or ENAMETOOLONG for a path longer than a
  /// socket address holds (an endpoint's never is), or EPERM for a peer of another user.
  static Outcome<int, SystemError> connect(std::string_view path);

  /// Starts a channel over `descriptor`, which it owns from now on, on `loop`. Reading begins at
  /// once.
  static std::shared_ptr<AgentSocket> make(int descriptor, asio::io_context& loop, OnLine onLine,
                                           OnClose onClose, std::size_t maxLine = kMaxLine);
  AgentSocket(const AgentSocket&) = delete;
  AgentSocket& operator=(const AgentSocket&) = delete;

  /// Queues one line (without its newline); lines go out in the order of the calls. A line sent
  /// after the channel has ended is dropped.
  void send(std::string line);
  /// Ends the channel: the socket closes at once, and `onClose` runs on the loop after.
  void close();
  /// While held, no line is delivered and nothing more is read, so that the peer's writes
  /// fill the socket; on release, the lines already received come first.
  void holdInput(bool hold);

 private:
  using Socket =
      asio::basic_stream_socket<asio::local::stream_protocol, asio::io_context::executor_type>;

  AgentSocket(int descriptor, asio::io_context& loop, OnLine onLine, OnClose onClose,
              std::size_t maxLine);

  void read();
  /// Lends the complete lines received, until they run out or input is held.
  void deliver();
  void write();
  void shutDown();

  Socket socket_;
  OnLine onLine_;
  OnClose onClose_;
  LineFramer framer_;
  std::vector<std::string> queued_;   ///< lines to write, each with its newline
  std::vector<std::string> writing_;  ///< the lines of the write under way
  std::vector<asio::const_buffer> pieces_;
  bool reading_ = false;
  bool held_ = false;
  bool closed_ = false;
};

}  // namespace pallax
