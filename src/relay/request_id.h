// Request ids: the text of a fresh random UUID.
#pragma once

#include <string>

namespace pallax {

/// A version 4 UUID as 36 upper-case characters grouped 8-4-4-4-12, from a per-thread engine
/// seeded by the system's random source. Any thread.
std::string makeRequestID();

}  // namespace pallax
