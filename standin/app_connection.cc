/*
 * Carries one peer's exchange over a local socket: bytes are cut into lines, a tool request waits
 * in waiting_ under its id, and a later step on the same executor has answers_ work out the reply,
 * which joins output_. At most one read and one write are under way at a time, and queuedBytes_
 * ties them together by holding reading back while replies pile up. Pending handlers own the
 * object through shared_from_this(), so it lives until the last of them is gone and reports its
 * end from the destructor.
 */
#include "standin/app_connection.h"

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "base/clock.h"
#include "wire/json_reader.h"
#include "wire/relay_records.h"

namespace pallax {

namespace {

const AgentFailure kUnreadable{"invalid_request",
                               "The request line could not be read as a request of Pallax."};
const AgentFailure kTooLong{"request_too_long",
                            "The request is longer than Pallax reads (16 MiB)."};
const AgentFailure kNoTool{"invalid_request", "The request names no tool."};

/// The id of a line that does not read as a request, when it has a usable one.
std::optional<std::string> idOf(std::string_view line) {
  auto value = readJSON(line);
  if (!value) return std::nullopt;
  const AgentValue* id = value->find("id");
  // An id equal to kSessionID counts as none, so no refusal goes out under it; handleLine leaves a
  // tool request with that id unanswered too.
  if (!id || !id->asString() || *id->asString() == kSessionID) return std::nullopt;
  return *id->asString();
}

}  // namespace

std::shared_ptr<AppConnection> AppConnection::start(asio::local::stream_protocol::socket socket,
                                                    Answers& answers,
                                                    std::chrono::milliseconds replyDelay,
                                                    std::function<void()> onEnd) {
  std::shared_ptr<AppConnection> connection(
      new AppConnection(std::move(socket), answers, replyDelay, std::move(onEnd)));
  // Called once the shared_ptr exists, not from the constructor, because read() uses
  // shared_from_this().
  connection->read();
  return connection;
}

AppConnection::AppConnection(asio::local::stream_protocol::socket socket, Answers& answers,
                             std::chrono::milliseconds replyDelay, std::function<void()> onEnd)
    : socket_(std::move(socket)),
      answers_(answers),
      replyDelay_(replyDelay),
      onEnd_(std::move(onEnd)) {}

// Runs when the last handler lets go, which may be later than close(): a reply-delay timer is not
// cancelled there and keeps the object until it fires.
AppConnection::~AppConnection() {
  if (onEnd_) onEnd_();
}

void AppConnection::close() {
  if (closed_) return;
  closed_ = true;
  waiting_.clear();
  output_.clear();
  std::error_code ignored;
  socket_.close(ignored);
}

void AppConnection::read() {
  const std::span<char> room = framer_.room();
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](std::error_code error, std::size_t size) {
                            self->received(error, size);
                          });
}

void AppConnection::received(std::error_code error, std::size_t size) {
  if (closed_) return;
  if (error == asio::error::eof) {
    // The peer has written all it will: answer what it asked, then end.
    inputEnded_ = true;
    return endWhenDone();
  }
  if (error) return close();
  framer_.commit(size);
  while (std::optional<FramedLine> line = framer_.next()) {
    if (line->overlong) {
      refuseLongLine(line->text);
    } else {
      handleLine(line->text);
    }
  }
  if (queuedBytes_ >= kMaxQueued) {
    readPaused_ = true;  // until the peer reads its replies
  } else {
    read();
  }
}

void AppConnection::refuseLongLine(std::string_view start) {
  // The command writes the id first: a line that starts with it gets its refusal.
  constexpr std::string_view kStart = "{\"id\":\"";
  // For {"id":"a1", the prefix takes 7 characters, the closing quote is found at index 9, and the
  // id is the 2 characters from index 7. A start too short for this gives npos, and no refusal is
  // sent.
  const std::size_t end = start.find('"', kStart.size());
  if (start.starts_with(kStart) && end != std::string_view::npos && end < 256) {
    send({std::string(start.substr(kStart.size(), end - kStart.size())), std::nullopt, kTooLong});
  }
}

void AppConnection::handleLine(std::string_view line) {
  auto request = decodeRequest(line);
  if (!request) {
    if (auto id = idOf(line)) send({*id, std::nullopt, kUnreadable});
    return;
  }
  if (request->cancelID) {
    waiting_.erase(*request->cancelID);
    return endWhenDone();
  }
  if (request->hello || request->id == kSessionID) return;
  if (!request->tool) return send({request->id, std::nullopt, kNoTool});
  ToolCall call{*request->tool, request->input.value_or(AgentInput{}), request->turn};
  schedule(std::move(request->id), std::move(call), request->deadline);
}

void AppConnection::schedule(std::string id, ToolCall call, std::optional<std::uint64_t> deadline) {
  std::uint64_t ticket = nextTicket_++;
  // A second request with the same id overwrites the first: if tickets 1 and 2 both use "a",
  // finish("a", 1) finds ticket 2 and returns, and only ticket 2 is answered.
  waiting_[id] = Waiting{ticket, std::move(call), deadline};
  auto self = shared_from_this();
  if (replyDelay_.count() == 0) {
    asio::post(socket_.get_executor(),
               [self, id = std::move(id), ticket] { self->finish(id, ticket); });
    return;
  }
  // The handler holds the timer, which would otherwise be destroyed on return; that cancels the
  // wait, and finish() would run early since the error is ignored.
  auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), replyDelay_);
  timer->async_wait(
      [self, timer, id = std::move(id), ticket](std::error_code) { self->finish(id, ticket); });
}

void AppConnection::finish(const std::string& id, std::uint64_t ticket) {
  auto it = waiting_.find(id);
  // Gone: cancelled, or replaced by a later request with the same id.
  if (closed_ || it == waiting_.end() || it->second.ticket != ticket) return;
  Waiting waiting = std::move(it->second);
  waiting_.erase(it);
  // An expired request gets no reply and does not reach answers_, so it cannot move the window.
  // With no write to follow, the check for the end has to be made here.
  if (waiting.deadline && uptimeNanoseconds() > *waiting.deadline) return endWhenDone();
  auto value = answers_.answer(waiting.call);
  if (value) {
    send({id, std::move(*value), std::nullopt});
  } else {
    send({id, std::nullopt, value.error()});
  }
}

void AppConnection::endWhenDone() {
  if (inputEnded_ && waiting_.empty() && output_.empty() && !writing_) close();
}

void AppConnection::send(const AgentReply& reply) {
  if (closed_) return;
  std::string line = encodeReply(reply);
  line += '\n';
  queuedBytes_ += line.size();
  output_.push_back(std::move(line));
  if (!writing_) write();
}

void AppConnection::write() {
  writing_ = true;
  // The buffer points into output_.front(). Lines pushed meanwhile leave it in place, since a
  // deque's push_back does not move its elements, and written() pops it only afterwards.
  asio::async_write(
      socket_, asio::buffer(output_.front()),
      [self = shared_from_this()](std::error_code error, std::size_t) { self->written(error); });
}

void AppConnection::written(std::error_code error) {
  writing_ = false;
  if (closed_) return;
  if (error) return close();
  queuedBytes_ -= output_.front().size();
  output_.pop_front();
  if (readPaused_ && queuedBytes_ < kMaxQueued) {
    readPaused_ = false;
    read();
  }
  if (!output_.empty()) return write();
  endWhenDone();
}

}  // namespace pallax
