/*
 * Draws 128 random bits, overwrites the six that mark a UUID's version and variant, and writes the
 * bytes out as hexadecimal text. Each thread has its own engine, so concurrent calls need no lock.
 */
#include "relay/request_id.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

namespace pallax {
namespace {

// Seeding runs once per thread, on its first call; seed_seq spreads the eight words over the
// engine's much larger state.
std::mt19937_64& engine() {
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::array<std::uint32_t, 8> seed;
    for (std::uint32_t& word : seed) word = device();
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
  }();
  return engine;
}

}  // namespace

std::string makeRequestID() {
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t half = 0; half < 2; ++half) {
    std::uint64_t bits = engine()();
    for (std::size_t i = 0; i < 8; ++i)
      bytes[half * 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  // For example, 0xB7 becomes 0x47: the low digit stays random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant

  // Each byte's two digits at once, from a table of all 256.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t byte = 0; byte < pairs.size(); ++byte)
      pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F]};
    return pairs;
  }();
  char text[36];
  char* to = text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // 32 digits and 4 dashes fill text exactly, without a terminating NUL.
    if (i == 4 || i == 6 || i == 8 || i == 10) *to++ = '-';
    std::memcpy(to, kPairs[bytes[i]].data(), 2);
    to += 2;
  }
  return std::string(text, sizeof text);
}

}  // namespace pallax
