// How writeJSONString() finds the bytes of a string that it escapes: sixteen bytes at a time,
// with SSE2 where the build has it and as two 64-bit words on any other processor. Both scans
// mark the same bytes, which the string writer then writes a block at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pallax {

/// The bytes of a block of a string that are escaped when written, by kind, one bit a byte
/// (bit i for the byte at i).
struct BlockEscapes {
  static constexpr std::size_t kSize = 16;
  unsigned pairs;     ///< quotes, backslashes (and slashes): a backslash before the byte
  unsigned controls;  ///< control characters: \b, \n and the like, or \u00XX
};

// Eight bytes at a time in a plain word: each test marks the high bit of every byte that
// passes it, exactly, since no sum carries from one byte into the next.

constexpr std::uint64_t kEachByte = 0x0101010101010101;
constexpr std::uint64_t kHighBits = kEachByte * 0x80;
constexpr std::uint64_t kLowBits = kEachByte * 0x7f;

/// The high bit of each byte of `word` that is below `bound` (at most 0x80).
constexpr std::uint64_t bytesBelow(std::uint64_t word, std::uint8_t bound) {
  return ~(((word & kLowBits) + kEachByte * (0x80 - bound)) | word) & kHighBits;
}

/// The high bit of each byte of `word` that equals `byte`.
constexpr std::uint64_t bytesEqual(std::uint64_t word, char byte) {
  return bytesBelow(word ^ (kEachByte * static_cast<std::uint8_t>(byte)), 1);
}

/// The high bits of a word's bytes as eight bits, byte i as bit i.
constexpr unsigned packedHighBits(std::uint64_t highBits) {
  return static_cast<unsigned>(((highBits >> 7) * 0x0102040810204080) >> 56);
}

/// The eight bytes at `at`, the first in the lowest bits.
inline std::uint64_t wordAt(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

/// The bytes of the eight at `at` that are escaped when written, each marked by its high bit.
inline std::uint64_t wordEscapes(const char* at, bool escapeSlash, std::uint64_t& controls) {
  const std::uint64_t word = wordAt(at);
  controls = bytesBelow(word, 0x20);
  return bytesEqual(word, '"') | bytesEqual(word, '\\') | (escapeSlash ? bytesEqual(word, '/') : 0);
}

/// Sixteen bytes as two words, on any processor.
inline BlockEscapes scanWords(const char* at, bool escapeSlash) {
  BlockEscapes block{0, 0};
  for (int half = 0; half < 2; ++half) {
    std::uint64_t controls;
    const std::uint64_t pairs = wordEscapes(at + 8 * half, escapeSlash, controls);
    block.pairs |= packedHighBits(pairs) << (8 * half);
    block.controls |= packedHighBits(controls) << (8 * half);
  }
  return block;
}

#if defined(__SSE2__)
/// Sixteen bytes at once, with SSE2.
inline BlockEscapes scanSse2(const char* at, bool escapeSlash) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const auto equal = [&](char byte) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(byte)); };
  __m128i pairs = _mm_or_si128(equal('"'), equal('\\'));
  if (escapeSlash) pairs = _mm_or_si128(pairs, equal('/'));
  // A byte is below 0x20 when the larger of it and 0x1f is 0x1f.
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  const __m128i controls = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
  return {static_cast<unsigned>(_mm_movemask_epi8(pairs)),
          static_cast<unsigned>(_mm_movemask_epi8(controls))};
}
#endif

/// The scan that writeJSONString() takes: SSE2's where the build has it, else the words'.
inline BlockEscapes scanBlock(const char* at, bool escapeSlash) {
#if defined(__SSE2__)
  return scanSse2(at, escapeSlash);
#else
  return scanWords(at, escapeSlash);
#endif
}

}  // namespace pallax
