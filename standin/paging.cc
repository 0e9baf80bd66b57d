/*
 * Cuts a list into pages and makes the cursors that link them. pageOf() hashes the scope and the
 * row limit, checks a given cursor against that hash, and encodes the next offset with the same
 * hash while rows remain. No state is kept between calls: the cursor carries all that the next one
 * needs.
 */
#include "standin/paging.h"

#include <algorithm>
#include <array>

namespace pallax {

namespace {

// A character's position is its 6-bit value. encode() indexes this string and decode() searches
// it, so both depend on the same order.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
/// 16 bytes (offset and hash) in unpadded base64url.
constexpr std::size_t kCursorLength = 22;

const AgentFailure kInvalidCursor{
    "invalid_cursor",
    "This cursor belongs to other arguments. Ask again with the same arguments as the page "
    "before, or without a cursor."};

std::uint64_t scopeHash(std::string_view scope, std::int64_t limit) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  auto mix = [&hash](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
  for (char c : scope) mix(static_cast<unsigned char>(c));
  // Mixes the limit in as eight bytes, lowest first, so the same rows under another page size get
  // another hash.
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(limit >> shift));
  return hash;
}

std::string encode(std::uint64_t offset, std::uint64_t hash) {
  // Holds the offset and then the hash, highest byte first. The 18 bytes make 24 characters; the
  // last two come from padding alone and are cut off below.
  std::array<unsigned char, 18> bytes{};  // two zero bytes pad to a multiple of three
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(offset >> (56 - 8 * i));
    bytes[8 + i] = static_cast<unsigned char>(hash >> (56 - 8 * i));
  }
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += kAlphabet[(group >> shift) & 63];
  }
  text.resize(kCursorLength);
  return text;
}

/// The offset and hash of a cursor, or none when the text is no cursor at all.
std::optional<std::array<std::uint64_t, 2>> decode(std::string_view text) {
  if (text.size() != kCursorLength) return std::nullopt;
  std::array<std::uint64_t, 2> words{};
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t digit = kAlphabet.find(text[i]);
    if (digit == std::string_view::npos) return std::nullopt;
    for (int b = 5; b >= 0; --b, ++bits) {
      // 22 characters carry 132 bits, four more than the two words hold. Requiring zeros there
      // leaves one valid text for each offset and hash.
      if (bits >= 128) {
        if ((digit >> b) & 1) return std::nullopt;  // the padding bits must be zero
        continue;
      }
      std::uint64_t& word = words[bits / 64];
      word = word << 1 | ((digit >> b) & 1);
    }
  }
  return words;
}

}  // namespace

Outcome<Page> pageOf(std::size_t total, const std::optional<std::string>& cursor,
                     std::optional<std::int64_t> limit, std::string_view scope) {
  // The default is filled in before hashing, so a cursor from a call without a limit also works
  // with an explicit limit of 50.
  std::int64_t rows = limit.value_or(kDefaultLimit);
  if (rows < 1) return AgentFailure{"invalid_arguments", "limit is an integer of 1 or more."};
  std::uint64_t hash = scopeHash(scope, rows);
  Page page;
  if (cursor) {
    auto words = decode(*cursor);
    // Refusing an offset at or past the end also keeps the subtraction below from wrapping around.
    if (!words || (*words)[1] != hash || (*words)[0] >= total) return kInvalidCursor;
    page.offset = static_cast<std::size_t>((*words)[0]);
  }
  page.count = static_cast<std::size_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(rows), total - page.offset));
  // With 120 rows and a limit of 50, the pages start at 0, 50 and 100; the last has 20 rows and no
  // cursor. An empty list gives an empty page without one.
  if (page.offset + page.count < total) page.nextCursor = encode(page.offset + page.count, hash);
  return page;
}

}  // namespace pallax
