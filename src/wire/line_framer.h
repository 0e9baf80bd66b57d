// LineFramer: the lines of a byte stream, each one JSON message. Bytes are read into the
// framer's own buffer, and each complete line is lent where it lies; the buffer always has
// kJsonPadding bytes after its data, so that a JSON reader can read a line in place.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "wire/json_reader.h"

namespace pallax {

/// A line as the framer lends it, without its newline or a carriage return before it. It lies
/// in the framer's buffer, followed by at least kJsonPadding bytes that may be read, until the
/// next call of room().
struct FramedLine {
  std::string_view text;
  /// Longer than the bound: `text` holds its first bytes only, and the rest of the line, up to
  /// its newline, is dropped as it comes.
  bool overlong = false;
};

class LineFramer {
 public:
  /// How much room a read is given at the least.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  /// Lines of up to `maxLine` bytes are lent whole. Memory stays near the bound whatever comes:
  /// the length of a line is tested before the buffer grows for it.
  explicit LineFramer(std::size_t maxLine);
  LineFramer(const LineFramer&) = delete;
  LineFramer& operator=(const LineFramer&) = delete;

  /// Where the next read goes: at least kReadChunk bytes. Lines lent before are gone.
  std::span<char> room();
  /// `count` bytes were read into room().
  void commit(std::size_t count);

  /// The next line, once it is complete or known to be too long; none until more is read.
  std::optional<FramedLine> next();
  /// At the end of the input: what is left of a last line without its newline, if anything.
  std::optional<FramedLine> rest();

 private:
  /// A line of `length` bytes at `start_`: lent as it is, or cut to the bound.
  FramedLine lineAt(std::size_t length) const;
  /// Makes the buffer `capacity` bytes (padding included), keeping the unread bytes, which
  /// move to its front.
  void reallocate(std::size_t capacity);

  const std::size_t maxLine_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;  ///< the buffer's size, padding included
  /// Unread bytes are [start_, end_); the first scanned_ of them hold no newline.
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;
  bool skipping_ = false;  ///< inside a line too long to keep, dropped up to its newline
};

}  // namespace pallax
