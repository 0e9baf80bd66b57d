// The command: its entry checks, start-up, serving MCP on standard input and output until
// the input ends, and shutdown. The MCP surface (identity, handlers) and the handling of one
// tool call live beside it in server_surface.h and tool_call.h.
#pragma once

#include <optional>
#include <span>

#include "base/failure.h"
#include "platform/platform.h"
#include "relay/endpoint.h"
#include "relay/relay_connection.h"

namespace pallax {

/// Runs the command with its argument vector (program path included) and environment.
/// Returns none once standard input has ended and serving has stopped, or the error that
/// ended start-up.
std::optional<StartupError> runCommand(std::span<char* const> arguments, char* const* environment,
                                       Platform& platform);

/// Serves MCP on the descriptors `input` and `output` for the application at `endpoint`, on
/// one loop that this thread runs, until the input ends; then stops in order: the calls still
/// in flight are dropped, what was answered is written for a second at most, and the relay
/// stops. The descriptors stay open, with the flags they came with, also when SIGINT, SIGTERM
/// or SIGHUP ends the process meanwhile. The relay waits as `timings` say.
void serveCommand(AgentEndpoint endpoint, Platform& platform, int input = 0, int output = 1,
                  RelayTimings timings = {});

/// Writes the error's one line to standard error and exits with status 1.
[[noreturn]] void reportFailureAndExit(const StartupError& error);

}  // namespace pallax
