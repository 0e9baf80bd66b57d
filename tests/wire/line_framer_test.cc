// The one framer of lines, however the bytes come: lines split across reads or many in one,
// CRLF, empty lines, a last line without its newline, and lines over the bound, which are
// refused as soon as they pass it and skipped to their newline.
#include "wire/line_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pallax {
namespace {

/// Each piece read into the framer in turn, each in as many reads as the room given asks;
/// gives every line lent, an overlong one as "<overlong:" its first bytes ">", then the rest
/// at the end of input as "<rest:" ... ">". Checks at each line that the padding after it may
/// be read.
std::vector<std::string> frame(const std::vector<std::string>& pieces, std::size_t maxLine) {
  LineFramer framer(maxLine);
  std::vector<std::string> lines;
  auto take = [&](const FramedLine& line, const char* kind) {
    // The padding must be readable: a sanitizer build catches a read past the buffer.
    char padding[kJsonPadding];
    std::memcpy(padding, line.text.data() + line.text.size(), kJsonPadding);
    lines.push_back(kind ? std::string(kind) + std::string(line.text) + ">"
                         : std::string(line.text));
  };
  for (const std::string& piece : pieces) {
    for (std::size_t done = 0; done < piece.size();) {
      const std::span<char> room = framer.room();
      EXPECT_GE(room.size(), LineFramer::kReadChunk);
      const std::size_t count = std::min(room.size(), piece.size() - done);
      std::memcpy(room.data(), piece.data() + done, count);
      framer.commit(count);
      done += count;
      while (std::optional<FramedLine> line = framer.next())
        take(*line, line->overlong ? "<overlong:" : nullptr);
    }
  }
  if (std::optional<FramedLine> line = framer.rest())
    take(*line, line->overlong ? "<overlong:" : "<rest:");
  return lines;
}

std::vector<std::string> bytes(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

TEST(LineFramerTest, FramesEveryLineHoweverTheBytesCome) {
  const std::string big(300 * 1024, 'b');  // more than one read's room
  std::string many;
  std::vector<std::string> manyLines;
  for (int i = 0; i < 3000; ++i) {
    manyLines.push_back("{\"n\":" + std::to_string(i) + "}");
    many += manyLines.back() + "\n";
  }
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t maxLine;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing", {}, 16, {}},
      {"one line", {"{}\n"}, 16, {"{}"}},
      {"split across reads", {"{\"a\"", ":1}\n{", "}\n"}, 16, {"{\"a\":1}", "{}"}},
      {"byte by byte", bytes("ab\r\n\ncd\n"), 16, {"ab", "", "cd"}},
      {"many in one read", {many}, 64, manyLines},
      {"CRLF, and a CR inside a line stays", {"a\rb\r\n\r\n"}, 16, {"a\rb", ""}},
      {"a CR apart from its LF", {"one\r", "\ntwo\r", "\n"}, 16, {"one", "two"}},
      {"a last line without its newline", {"one\ntwo"}, 16, {"one", "<rest:two>"}},
      {"a last line with a CR only", {"one\ntwo\r"}, 16, {"one", "<rest:two>"}},
      {"a long line over many reads",
       {big.substr(0, 1000), big.substr(1000), "\nafter\n"},
       big.size(),
       {big, "after"}},
      {"at the bound", {std::string(16, 'y') + "\nok\n"}, 16, {std::string(16, 'y'), "ok"}},
      {"at the bound, its newline in a later read",
       {std::string(16, 'y'), "\nok\n"},
       16,
       {std::string(16, 'y'), "ok"}},
      {"one past the bound, in one read",
       {"a\n" + std::string(17, 'x') + "\nb\n"},
       16,
       {"a", "<overlong:" + std::string(16, 'x') + ">", "b"}},
      {"one past the bound, refused before its newline comes",
       {"a\n12345678", "9abcdefgh", "\nb\n"},
       16,
       {"a", "<overlong:123456789abcdefg>", "b"}},
      {"far past the bound, over many reads",
       {"a\n", big, big, "\nb\n"},
       16,
       {"a", "<overlong:" + std::string(16, 'b') + ">", "b"}},
      {"past the bound byte by byte",
       bytes("a\n" + std::string(40, 'x') + "\nb\n"),
       16,
       {"a", "<overlong:" + std::string(16, 'x') + ">", "b"}},
      {"past the bound at the end of input",
       {"a\n" + std::string(40, 'x')},
       16,
       {"a", "<overlong:" + std::string(16, 'x') + ">"}},
  };
  for (const auto& c : cases) EXPECT_EQ(frame(c.pieces, c.maxLine), c.lines) << c.name;
}

TEST(LineFramerTest, MemoryStaysNearTheBoundWhateverComes) {
  // A line far past the bound never grows the buffer past the bound and a read's room: the
  // room offered stays bounded while the line is dropped as it comes.
  constexpr std::size_t kBound = 1 << 20;
  LineFramer framer(kBound);
  const std::size_t most = kBound + 2 * LineFramer::kReadChunk + kJsonPadding;
  std::size_t offered = 0;
  for (std::size_t sent = 0; sent < 8 * kBound;) {
    const std::span<char> room = framer.room();
    offered = std::max(offered, room.size());
    std::memset(room.data(), 'x', room.size());
    framer.commit(room.size());
    sent += room.size();
    while (framer.next()) {
    }
  }
  EXPECT_LE(offered, most);
}

}  // namespace
}  // namespace pallax
