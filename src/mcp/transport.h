// The line transport an MCP server speaks over: one JSON-RPC message per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pallax::mcp {

/// Reading happens on one thread and writing on another; close() may be called from any
/// thread and makes later writes fail quietly.
class LineTransport {
 public:
  virtual ~LineTransport() = default;
  /// Blocks for the next line, without its newline (and without a carriage return before
  /// it). None at end of input or on a read error.
  virtual std::optional<std::string> readLine() = 0;
  /// Writes `line` and a newline in full, blocking while the peer is slow. False when the
  /// peer is gone.
  virtual bool writeLine(std::string_view line) = 0;
  virtual void close() = 0;
};

/// Standard input and output (descriptors 0 and 1), read and written with blocking calls.
/// Works with pipes, files and terminals; never changes the descriptors' flags.
class StdioTransport final : public LineTransport {
 public:
  StdioTransport();
  std::optional<std::string> readLine() override;
  bool writeLine(std::string_view line) override;
  void close() override;

 private:
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace pallax::mcp
