// The GNU C library's malloc, tuned through mallopt().
#include <malloc.h>

#include "platform/memory.h"

namespace pallax {

void keepLargeBuffers() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace pallax
