// For an allocator with no settings to make: it is left as it is.
#include "platform/memory.h"

namespace pallax {

void keepLargeBuffers() {}

}  // namespace pallax
