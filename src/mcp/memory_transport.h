// An in-memory line transport: the test side sends input lines and reads the lines the server
// wrote, with no descriptor involved.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "mcp/transport.h"

namespace pallax::mcp {

class MemoryTransport final : public LineTransport {
 public:
  std::optional<InputLine> readLine() override;
  /// Records each line of `line` apart, so that a batch of lines reads as the lines it holds.
  bool writeLine(std::string_view line) override;
  void close() override;

  /// Queues one input line; `InputLine{{}, true}` stands for a line too long to keep.
  void send(InputLine line);
  void send(std::string text) { send(InputLine{std::move(text)}); }
  /// Ends the input after the lines already sent.
  void endInput();

  /// Waits until at least `count` lines were written or `timeout` passes; gives every line
  /// written so far.
  std::vector<std::string> waitForLines(std::size_t count, std::chrono::milliseconds timeout);
  std::vector<std::string> written() const;
  /// While set, writes block until close(), as with a client that stopped reading.
  void holdWrites(bool hold);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<InputLine> input_;
  bool inputEnded_ = false;
  std::vector<std::string> output_;
  bool holding_ = false;
  bool closed_ = false;
};

}  // namespace pallax::mcp
