// AgentCancellation: a call's cancellation flag and deadline, the only relay state that more
// than one thread touches; and the monotonic clock that every deadline is read on.
#pragma once

#include <atomic>
#include <cstdint>

namespace pallax {

/// Nanoseconds on the machine's monotonic clock (CLOCK_MONOTONIC), which the application reads
/// too: a deadline sent to it means the same moment on both sides.
std::uint64_t uptimeNanoseconds();

/// Shared by a waiting caller and the relay queue. The flag, once set, is never cleared; the
/// deadline never changes.
class AgentCancellation {
 public:
  explicit AgentCancellation(std::uint64_t deadline) : deadline_(deadline) {}

  /// Sets the flag. Any thread.
  void cancel() { flag_.store(true, std::memory_order_release); }
  bool isCancelled() const { return flag_.load(std::memory_order_acquire); }
  std::uint64_t deadline() const { return deadline_; }
  /// Cancelled, or at or past the deadline at `now`: the call must not go on.
  bool hasEnded(std::uint64_t now) const { return now >= deadline_ || isCancelled(); }

 private:
  std::atomic<bool> flag_ = false;
  const std::uint64_t deadline_;
};

}  // namespace pallax
