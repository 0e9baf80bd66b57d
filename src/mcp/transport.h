// The line transport an MCP server speaks over: one JSON-RPC message per line.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wire/line_framer.h"

namespace pallax::mcp {

/// The longest input line a transport keeps. A longer one is skipped up to its newline, so
/// that memory stays bounded whatever the peer sends.
inline constexpr std::size_t kMaxLineBytes = std::size_t{256} << 20;

/// One line of input: its text without the newline (and without a carriage return before
/// it), or, for a line longer than the bound, no text and `overlong` set.
struct InputLine {
  std::string text;
  bool overlong = false;
};

/// One thread reads while another writes; each side is used by one thread at a time.
class LineTransport {
 public:
  virtual ~LineTransport() = default;
  /// Blocks for more input, and appends every line that it completes to `lines`. False once
  /// the input has ended or cannot be read, after appending a last line without its newline.
  virtual bool readLines(std::vector<InputLine>& lines) = 0;
  /// Writes `lines`, each ending in its newline, in full but for the first `offset` bytes of
  /// the first, which are written already; blocks while the peer is slow. False once the peer
  /// is gone.
  virtual bool write(std::span<const std::string> lines, std::size_t offset = 0) = 0;
  /// Writes what the peer takes of `lines`, one after the other, at once, without waiting; the
  /// count of bytes written. One that cannot write without waiting writes nothing here, and
  /// leaves it all to write().
  virtual std::size_t writeAtOnce(std::span<const std::string> lines) {
    static_cast<void>(lines);
    return 0;
  }
};

/// A transport over two descriptors with plain blocking reads and writes: standard input
/// and output by default, or the ends of pipes or sockets. Works with pipes, sockets, files
/// and terminals, and never changes a descriptor's flags, which the client shares.
class DescriptorTransport final : public LineTransport {
 public:
  /// Whether the transport closes its descriptors when it goes. Standard input and output
  /// stay open, so that their numbers cannot be reused by accident while a write is under way.
  enum class Ownership { borrowed, owned };

  DescriptorTransport(int input = 0, int output = 1, Ownership ownership = Ownership::borrowed,
                      std::size_t maxLineBytes = kMaxLineBytes);
  ~DescriptorTransport() override;
  DescriptorTransport(const DescriptorTransport&) = delete;
  DescriptorTransport& operator=(const DescriptorTransport&) = delete;

  bool readLines(std::vector<InputLine>& lines) override;
  bool write(std::span<const std::string> lines, std::size_t offset = 0) override;
  std::size_t writeAtOnce(std::span<const std::string> lines) override;

 private:
  int input_;
  int output_;
  Ownership ownership_;
  LineFramer framer_;
};

}  // namespace pallax::mcp
