// The monotonic clock that every deadline is read on, by the command and the application alike.
#pragma once

#include <cstdint>

namespace pallax {

/// Nanoseconds on the machine's monotonic clock (CLOCK_MONOTONIC), which the application reads
/// too: a deadline sent to it means the same moment on both sides.
std::uint64_t uptimeNanoseconds();

}  // namespace pallax
