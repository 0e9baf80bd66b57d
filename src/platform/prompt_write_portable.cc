// Where a write to a blocking descriptor cannot be kept from waiting, nothing is written at
// once: the caller's own writer writes it all.
#include "platform/prompt_write.h"

namespace pallax {

std::size_t writeWithoutWaiting(int, std::span<const std::string>) { return 0; }

}  // namespace pallax
