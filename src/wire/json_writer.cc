#include "wire/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "wire/escape_scan.h"

namespace pallax {

namespace {

// ---------------------------------------------------------------------------------------------
// Strings

/// The escape letter of each byte in a string: 0 for a byte written as itself, 'u' for \u00XX.
using EscapeTable = std::array<char, 256>;

constexpr EscapeTable makeEscapes(bool escapeSlash) {
  EscapeTable table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  if (escapeSlash) table['/'] = '/';
  return table;
}

constexpr EscapeTable kSlashEscapes = makeEscapes(true);
constexpr EscapeTable kPlainEscapes = makeEscapes(false);

/// The most bytes one byte of a string takes once written: \u00XX.
constexpr std::size_t kLongestEscape = 6;

/// Writes `byte` at `to` as it is written in a string; where the writing ends. Writes two
/// bytes even when the byte takes one, so that only \u00XX takes a branch.
inline char* putEscaped(char byte, const EscapeTable& escapes, char* to) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto code = static_cast<unsigned char>(byte);
  const char escape = escapes[code];
  if (escape == 'u') [[unlikely]] {
    std::memcpy(to, "\\u00", 4);
    to[4] = kHex[code >> 4];
    to[5] = kHex[code & 0xf];
    return to + 6;
  }
  const bool escaped = escape != 0;
  to[0] = escaped ? '\\' : byte;
  to[1] = escape;
  return to + 1 + escaped;
}

/// Writes the block at `at`, whose only escapes are pairs (marked in `pairs`); where the
/// writing ends. The bytes between escapes are copied a whole block at a time, straight from
/// the text: reads up to a block past the block's end and writes up to a block past the
/// writing's.
inline char* putPairs(const char* at, unsigned pairs, char* to) {
  constexpr int kSize = BlockEscapes::kSize;
  int from = 0;  // the first byte not yet written
  for (; pairs != 0; pairs &= pairs - 1) {
    const int escaped = std::countr_zero(pairs);
    std::memcpy(to, at + from, kSize);
    to += escaped - from;
    *to++ = '\\';
    from = escaped;  // the escaped byte itself goes with the next piece
  }
  std::memcpy(to, at + from, kSize);
  return to + kSize - from;
}

/// Appends the bytes from `at` to `last`, which start with one to escape, escaped. They are
/// written a chunk at a time through a pointer into a buffer with room for the chunk's worst
/// case, and appended from there. A block with no control character is copied in pieces
/// between its escapes; one with a control character, and the last two blocks' worth of bytes
/// (which a piece would read past), are written byte by byte.
[[gnu::noinline]] void writeEscaped(const char* at, const char* last, bool escapeSlash,
                                    std::string& out) {
  const EscapeTable& escapes = escapeSlash ? kSlashEscapes : kPlainEscapes;
  constexpr std::ptrdiff_t kBlock = BlockEscapes::kSize;
  constexpr std::size_t kChunk = 1024;
  char buffer[kChunk * kLongestEscape + kBlock];
  while (at != last) {
    const char* const end = at + std::min(kChunk, static_cast<std::size_t>(last - at));
    char* to = buffer;
    for (; end - at >= kBlock && last - at >= 2 * kBlock; at += kBlock) {
      const BlockEscapes block = scanBlock(at, escapeSlash);
      if (block.controls == 0) {
        to = putPairs(at, block.pairs, to);
      } else {
        for (std::ptrdiff_t i = 0; i < kBlock; ++i) to = putEscaped(at[i], escapes, to);
      }
    }
    for (; at != end; ++at) to = putEscaped(*at, escapes, to);
    out.append(buffer, static_cast<std::size_t>(to - buffer));
  }
}

/// Where the part of a string that is written as it is ends: at its first byte to escape.
const char* plainEnd(std::string_view text, bool escapeSlash) {
  // Most strings hold nothing to escape; the first escape is looked for a block at a time.
  const EscapeTable& escapes = escapeSlash ? kSlashEscapes : kPlainEscapes;
  const char* const last = text.data() + text.size();
  const char* at = text.data();
  for (; last - at >= static_cast<std::ptrdiff_t>(BlockEscapes::kSize); at += BlockEscapes::kSize) {
    const BlockEscapes block = scanBlock(at, escapeSlash);
    if (const unsigned any = block.pairs | block.controls; any != 0)
      return at + std::countr_zero(any);
  }
  // Fewer than sixteen bytes are left: eight of them at once when they can be, as most keys
  // and short strings are, then byte by byte.
  if (last - at >= 8) {
    std::uint64_t controls;
    const std::uint64_t pairs = wordEscapes(at, escapeSlash, controls);
    if ((pairs | controls) == 0) at += 8;
  }
  while (at != last && escapes[static_cast<unsigned char>(*at)] == 0) ++at;
  return at;
}

// ---------------------------------------------------------------------------------------------
// Values

/// Writes one value; keeps one scratch list of member pointers for sorting every object.
class Writer {
 public:
  Writer(JsonStyle style, std::string& out) : style_(style), out_(out) {}

  bool write(const AgentValue& value);

 private:
  bool writeArray(const AgentValue::Array& elements);
  bool writeObject(const AgentValue::Object& members);
  bool writeMember(const AgentValue::Member& member);

  JsonStyle style_;
  std::string& out_;
  /// The members of the objects being written, sorted per object; nested objects stack theirs
  /// above their parent's, so the list is indexed, never iterated across a write.
  std::vector<const AgentValue::Member*> order_;
};

bool Writer::write(const AgentValue& value) {
  switch (value.kind()) {
    case AgentValue::Kind::object:
      return writeObject(*value.asObject());
    case AgentValue::Kind::array:
      return writeArray(*value.asArray());
    case AgentValue::Kind::string:
      writeJSONString(*value.asString(), style_.escapeSlash, out_);
      return true;
    case AgentValue::Kind::integer: {
      char digits[24];
      const auto result = std::to_chars(digits, digits + sizeof digits, *value.asInteger());
      out_.append(digits, result.ptr);
      return true;
    }
    case AgentValue::Kind::number:
      return writeJSONNumber(*value.asNumber(), out_);
    case AgentValue::Kind::boolean:
      out_.append(*value.asBoolean() ? "true" : "false");
      return true;
    case AgentValue::Kind::null:
      out_.append("null");
      return true;
  }
  return false;
}

bool Writer::writeArray(const AgentValue::Array& elements) {
  out_.push_back('[');
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out_.push_back(',');
    if (!write(elements[i])) return false;
  }
  out_.push_back(']');
  return true;
}

bool Writer::writeObject(const AgentValue::Object& members) {
  out_.push_back('{');
  if (!style_.sortKeys) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!writeMember(members[i])) return false;
    }
  } else {
    const std::size_t base = order_.size();
    for (const auto& member : members) order_.push_back(&member);
    std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
              [](const AgentValue::Member* a, const AgentValue::Member* b) {
                return keyBefore(a->key, b->key);
              });
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out_.push_back(',');
      if (!writeMember(*order_[base + i])) return false;
    }
    order_.resize(base);
  }
  out_.push_back('}');
  return true;
}

bool Writer::writeMember(const AgentValue::Member& member) {
  writeJSONString(member.key, style_.escapeSlash, out_);
  out_.push_back(':');
  return write(member.value);
}

/// A copy of `value` with each number that is not finite made null.
AgentValue finiteOnly(const AgentValue& value) {
  if (auto number = value.asNumber(); number && !std::isfinite(*number)) return AgentValue();
  if (const auto* elements = value.asArray()) {
    AgentValue::Array copy;
    copy.reserve(elements->size());
    for (const auto& element : *elements) copy.push_back(finiteOnly(element));
    return AgentValue(std::move(copy));
  }
  if (const auto* members = value.asObject()) {
    AgentValue::Object copy;
    copy.reserve(members->size());
    for (const auto& member : *members) copy.push_back({member.key, finiteOnly(member.value)});
    return AgentValue(std::move(copy));
  }
  return value;
}

}  // namespace

bool writeJSON(const AgentValue& value, JsonStyle style, std::string& out) {
  return Writer(style, out).write(value);
}

std::string toJSON(const AgentValue& value, JsonStyle style) {
  std::string out;
  if (writeJSON(value, style, out)) return out;
  // Only a non-finite number fails; the value is written again with each such number as null.
  out.clear();
  writeJSON(finiteOnly(value), style, out);
  return out;
}

std::size_t plainLength(std::string_view text, bool escapeSlash) {
  return static_cast<std::size_t>(plainEnd(text, escapeSlash) - text.data());
}

void writeJSONString(std::string_view text, bool escapeSlash, std::string& out) {
  const char* const at = plainEnd(text, escapeSlash);
  out.push_back('"');
  out.append(text.data(), at);
  if (at != text.data() + text.size())
    writeEscaped(at, text.data() + text.size(), escapeSlash, out);
  out.push_back('"');
}

bool writeJSONNumber(double value, std::string& out) {
  if (!std::isfinite(value)) return false;
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  const std::string_view text(digits, static_cast<std::size_t>(result.ptr - digits));
  out.append(text);
  // "5" or "-0" would read back as an integer.
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
  return true;
}

void writeMemberKey(std::string_view name, bool first, std::string& out) {
  out.append(first ? "\"" : ",\"");
  out.append(name);
  out.append("\":");
}

}  // namespace pallax
