// pallax-mcp: an MCP server on standard input and output that relays tool calls to the
// Pallax application of its own bundle.
#include <csignal>
#include <cstdlib>
#include <span>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/command.h"

extern char** environ;

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__GLIBC__)
  // A large reply passes through buffers of a few megabytes each. Kept by the allocator once
  // freed, instead of being unmapped and mapped afresh for the next, they cost no page faults
  // after the first; what stays kept is bounded by the trim threshold.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  if (auto error = pallax::runCommand(std::span<char* const>(argv, argc), environ,
                                      pallax::systemPlatform())) {
    pallax::reportFailureAndExit(*error);
  }
  // Whatever still waits (a call in flight, a client that stopped reading) is abandoned.
  std::_Exit(0);
}
