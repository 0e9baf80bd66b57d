// Hearing on the loop that a process the command started has ended, without a thread of our
// own where the system lets a descriptor say so.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "base/failure.h"

namespace asio {
class io_context;
}  // namespace asio

namespace pallax {

/// Runs `ended` once on `loop` after `pid`, a child of ours, has ended, leaving it to be reaped
/// by the caller; nothing runs once the loop has gone. Fails when the process cannot be
/// watched.
std::optional<SystemError> watchExit(pid_t pid, asio::io_context& loop,
                                     std::function<void()> ended);

}  // namespace pallax
