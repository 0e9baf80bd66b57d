// Writing without waiting to a descriptor whose flags belong to someone else, such as standard
// output, which the client shares: what the descriptor takes at once, and nothing more.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace pallax {

/// Writes as much of `pieces`, one after the other, to `descriptor` as it takes without
/// waiting, in as few system calls as the system allows, leaving the descriptor's flags as
/// they are. Gives the count of bytes written: 0 when the write would have to wait, when it
/// fails, or where the system cannot write to a blocking descriptor without waiting. The caller
/// writes the rest the usual way, which also meets any error again.
std::size_t writeWithoutWaiting(int descriptor, std::span<const std::string> pieces);

}  // namespace pallax
