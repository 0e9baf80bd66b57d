// pallax-mcp: an MCP server on standard input and output that relays tool calls to the
// Pallax application of its own bundle.
#include <csignal>
#include <cstdlib>
#include <span>

#include "app/command.h"

extern char** environ;

int main(int argc, char** argv) {
  // A write to a closed pipe or socket then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto error = pallax::runCommand(std::span<char* const>(argv, argc), environ,
                                      pallax::systemPlatform())) {
    pallax::reportFailureAndExit(*error);
  }
  // Whatever still waits (a call in flight, a client that stopped reading) is abandoned.
  std::_Exit(0);
}
