// Linux writes to a pipe or a socket without waiting when asked per call (RWF_NOWAIT), whatever
// the descriptor's flags; a terminal, and a file on some file systems, refuse to be asked.
#include <sys/uio.h>

#include <cerrno>

#include "platform/prompt_write.h"

namespace pallax {

std::size_t writeWithoutWaiting(int descriptor, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  ssize_t written;
  do {
    written = ::pwritev2(descriptor, &piece, 1, -1, RWF_NOWAIT);
  } while (written < 0 && errno == EINTR);
  return written > 0 ? static_cast<std::size_t>(written) : 0;
}

}  // namespace pallax
