// SHA-256 (FIPS 180-4), small and self-contained: the endpoint hashes one short path at
// start-up, and a cryptography library would cost more to load than the hash takes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pallax {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace pallax
