#include "mcp/transport.h"

#include <fcntl.h>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace pallax::mcp {
namespace {

using Descriptor = asio::posix::stream_descriptor;

/// A descriptor's O_NONBLOCK flag as it came, to be put back: the loop's reactor makes a
/// descriptor non-blocking, and that flag belongs to the open file, which whoever started the
/// command (a shell's terminal, a client's pipe) shares.
class BorrowedFlag {
 public:
  explicit BorrowedFlag(int fd) : fd_(fd), nonBlocking_(isNonBlocking(fd)) {}

  void restore() const {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || !nonBlocking_ || ((flags & O_NONBLOCK) != 0) == *nonBlocking_) return;
    ::fcntl(fd_, F_SETFL, *nonBlocking_ ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
  }

 private:
  static std::optional<bool> isNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return std::nullopt;
    return (flags & O_NONBLOCK) != 0;
  }

  int fd_;
  std::optional<bool> nonBlocking_;  ///< none for a descriptor that was not open
};

/// `fd` on the loop; a descriptor that is not open leaves it closed, so that its first read or
/// write fails at once.
void assign(Descriptor& descriptor, int fd) {
  asio::error_code ignored;
  descriptor.assign(fd, ignored);
}

}  // namespace

/// Handlers hold the Impl while they wait, so nothing counts waits by hand.
struct LineTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& loop, int inputFd, int outputFd, std::size_t maxLineBytes)
      : input(loop),
        output(loop),
        inputFlag(inputFd),
        outputFlag(outputFd),
        framer(maxLineBytes),
        grace(loop) {
    assign(input, inputFd);
    assign(output, outputFd);
  }

  void read();
  /// Lends the lines read until they run out or input is held, then, once the input has ended,
  /// its last line and its end.
  void deliver();
  void flush();
  void written(const asio::error_code& error);
  /// Once finishing and nothing waits, lets go and tells the owner.
  void finishIfDone();
  void letGo();

  Descriptor input;
  Descriptor output;
  const BorrowedFlag inputFlag;
  const BorrowedFlag outputFlag;
  LineFramer framer;
  OnLine onLine;
  OnEnd onEnd;
  OnWritten onWritten;

  std::vector<std::string> queued;   ///< lines to write, each with its newline
  std::vector<std::string> writing;  ///< the lines of the write under way
  std::vector<asio::const_buffer> pieces;
  std::size_t waiting = 0;  ///< bytes of `queued` and `writing`

  bool reading = false;
  bool held = false;
  bool delivering = false;
  bool inputEnded = false;  ///< the last read has come; `onEnd` runs once its lines are lent
  bool flushPosted = false;
  bool outputGone = false;
  bool gone = false;  ///< let go: nothing more is read or written

  asio::steady_timer grace;
  std::function<void()> done;  ///< set while finishing
};

void LineTransport::Impl::read() {
  if (reading || held || inputEnded || gone) return;
  reading = true;
  const std::span<char> room = framer.room();
  input.async_read_some(asio::buffer(room.data(), room.size()),
                        [self = shared_from_this()](asio::error_code error, std::size_t count) {
                          self->reading = false;
                          if (self->gone) return;
                          if (error) {
                            self->inputEnded = true;  // end of file included
                          } else {
                            self->framer.commit(count);
                          }
                          self->deliver();
                          self->read();
                        });
}

void LineTransport::Impl::deliver() {
  // A line's handler may release held input: the loop below goes on with it.
  if (std::exchange(delivering, true)) return;
  while (!held && !gone) {
    std::optional<FramedLine> line = framer.next();
    if (!line && inputEnded) line = framer.rest();  // a last line without its newline counts
    if (!line) break;
    onLine(*line);
  }
  delivering = false;
  if (inputEnded && !held && !gone && onEnd) std::exchange(onEnd, nullptr)();
}

void LineTransport::Impl::flush() {
  if (gone || outputGone || queued.empty() || !writing.empty()) return;
  writing.swap(queued);
  pieces.clear();
  for (const std::string& line : writing) pieces.push_back(asio::buffer(line));
  asio::async_write(
      output, pieces,
      [self = shared_from_this()](asio::error_code error, std::size_t) { self->written(error); });
}

void LineTransport::Impl::written(const asio::error_code& error) {
  if (gone) return;
  for (const std::string& line : writing) waiting -= line.size();
  writing.clear();
  if (error) {
    // The client is gone, or its end failed: nothing more can reach it.
    outputGone = true;
    std::vector<std::string>().swap(queued);
    waiting = 0;
  }
  flush();
  if (onWritten) onWritten();
  finishIfDone();
}

void LineTransport::Impl::finishIfDone() {
  if (!done || waiting > 0) return;
  letGo();
  asio::post(grace.get_executor(), std::exchange(done, nullptr));
}

void LineTransport::Impl::letGo() {
  if (std::exchange(gone, true)) return;
  grace.cancel();
  // Given back open: the waits under way end as aborted, and find the transport gone.
  input.release();
  output.release();
  inputFlag.restore();
  outputFlag.restore();
  std::vector<std::string>().swap(queued);
  waiting = 0;
}

LineTransport::LineTransport(asio::io_context& loop, int input, int output,
                             std::size_t maxLineBytes)
    : impl_(std::make_shared<Impl>(loop, input, output, maxLineBytes)) {}

LineTransport::~LineTransport() { impl_->letGo(); }

void LineTransport::start(OnLine onLine, OnEnd onEnd, OnWritten onWritten) {
  impl_->onLine = std::move(onLine);
  impl_->onEnd = std::move(onEnd);
  impl_->onWritten = std::move(onWritten);
  impl_->read();
}

void LineTransport::holdInput(bool hold) {
  impl_->held = hold;
  if (hold) return;
  impl_->deliver();
  impl_->read();
}

void LineTransport::send(std::string line) {
  Impl& impl = *impl_;
  if (impl.gone || impl.outputGone) return;
  line.push_back('\n');
  impl.waiting += line.size();
  impl.queued.push_back(std::move(line));
  // The lines that the rest of this turn queues go out with this one.
  if (!impl.writing.empty() || std::exchange(impl.flushPosted, true)) return;
  asio::post(impl.grace.get_executor(), [self = impl_] {
    self->flushPosted = false;
    self->flush();
  });
}

std::size_t LineTransport::waiting() const { return impl_->waiting; }

void LineTransport::finish(std::chrono::milliseconds grace, std::function<void()> done) {
  Impl& impl = *impl_;
  impl.done = std::move(done);
  if (impl.waiting > 0 && !impl.gone) {
    impl.grace.expires_after(grace);
    impl.grace.async_wait([self = impl_](const asio::error_code& error) {
      if (error || !self->done) return;
      // The client has not taken it all in time: the rest is dropped.
      self->letGo();
      asio::post(self->grace.get_executor(), std::exchange(self->done, nullptr));
    });
  }
  impl.finishIfDone();
}

void LineTransport::letGo() { impl_->letGo(); }

}  // namespace pallax::mcp
