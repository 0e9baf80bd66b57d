#include "base/clock.h"

#include <chrono>

namespace pallax {

std::uint64_t uptimeNanoseconds() {
  // The steady clock is CLOCK_MONOTONIC here, counted in nanoseconds.
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace pallax
