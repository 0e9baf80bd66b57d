// One connection of a command to the application: request lines in, one reply line out for
// each tool request, unless a cancel line or the request's deadline comes first.
//
// It reads and writes its lines itself, not through the command's AgentSocket, since the
// application's side of a connection ends and pushes back otherwise: end of file ends only its
// reading (what was asked is still answered), a line too long to read is refused by its id and
// reading goes on, and reading stops by itself while replies wait for a command that does not
// read them. The command's channel ends at the first two and holds its input only when its
// owner says. It shares the line framer and the records with the command, not the channel: a
// fault in the command's channel then shows against it, not on both sides alike.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "standin/answers.h"
#include "wire/line_framer.h"

namespace pallax {

class AppConnection : public std::enable_shared_from_this<AppConnection> {
 public:
  /// The longest request line read; a longer one is skipped to its end and refused.
  static constexpr std::size_t kMaxLine = std::size_t{16} << 20;
  /// Reading pauses while this many reply bytes wait for a peer that does not read them.
  static constexpr std::size_t kMaxQueued = std::size_t{4} << 20;

  /// Serves `socket` with `answers`, which every connection shares (one window). Replies wait
  /// `replyDelay` first (zero in use; tests slow the application down with it). `onEnd` runs
  /// once, when the connection has ended.
  static std::shared_ptr<AppConnection> start(asio::local::stream_protocol::socket socket,
                                              Answers& answers,
                                              std::chrono::milliseconds replyDelay,
                                              std::function<void()> onEnd);
  ~AppConnection();
  AppConnection(const AppConnection&) = delete;
  AppConnection& operator=(const AppConnection&) = delete;

  /// Closes the socket; answers still waiting are dropped.
  void close();

 private:
  AppConnection(asio::local::stream_protocol::socket socket, Answers& answers,
                std::chrono::milliseconds replyDelay, std::function<void()> onEnd);

  void read();
  void received(std::error_code error, std::size_t size);
  void handleLine(std::string_view line);
  /// Refuses a line too long to read, when its id shows at its start.
  void refuseLongLine(std::string_view start);
  /// Answers a request later, in a step of its own, so that a cancel line that arrived with
  /// it is seen first.
  void schedule(std::string id, ToolCall call, std::optional<std::uint64_t> deadline);
  void finish(const std::string& id, std::uint64_t ticket);
  /// Closes once the peer has ended its input and every answer is written.
  void endWhenDone();
  void send(const AgentReply& reply);
  void write();
  void written(std::error_code error);

  /// A tool request whose answer has not been sent yet.
  struct Waiting {
    std::uint64_t ticket = 0;
    ToolCall call;
    std::optional<std::uint64_t> deadline;  ///< on uptimeNanoseconds()'s clock
  };

  asio::local::stream_protocol::socket socket_;
  Answers& answers_;
  std::chrono::milliseconds replyDelay_;
  std::function<void()> onEnd_;
  LineFramer framer_{kMaxLine};
  std::deque<std::string> output_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool readPaused_ = false;
  bool inputEnded_ = false;  ///< the peer has shut its side down
  bool closed_ = false;
  std::unordered_map<std::string, Waiting> waiting_;
  std::uint64_t nextTicket_ = 1;
};

}  // namespace pallax
