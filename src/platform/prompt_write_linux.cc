// Linux writes to a pipe or a socket without waiting when asked per call (RWF_NOWAIT), whatever
// the descriptor's flags; a terminal, and a file on some file systems, refuse to be asked.
#include <limits.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "platform/prompt_write.h"

namespace pallax {

std::size_t writeWithoutWaiting(int descriptor, std::span<const std::string> pieces) {
  // A system call takes a bounded number of pieces: the next ones go on while all are taken.
  constexpr std::size_t kMostPieces = 64;
  std::size_t total = 0;
  while (!pieces.empty()) {
    iovec vector[kMostPieces];
    const std::size_t count = std::min(pieces.size(), kMostPieces);
    std::size_t asked = 0;
    for (std::size_t i = 0; i < count; ++i) {
      vector[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
      asked += pieces[i].size();
    }
    ssize_t written;
    do {
      written = ::pwritev2(descriptor, vector, static_cast<int>(count), -1, RWF_NOWAIT);
    } while (written < 0 && errno == EINTR);
    if (written <= 0) break;
    total += static_cast<std::size_t>(written);
    if (static_cast<std::size_t>(written) < asked) break;
    pieces = pieces.subspan(count);
  }
  return total;
}

}  // namespace pallax
