// The command: its entry checks, start-up, serving MCP on standard input and output until
// the input ends, and shutdown. The MCP surface (identity, handlers) and the handling of one
// tool call live beside it in server_surface.h and tool_call.h.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "base/failure.h"
#include "mcp/transport.h"
#include "platform/platform.h"
#include "relay/endpoint.h"

namespace pallax {

/// Runs the command with its argument vector (program path included) and environment.
/// Returns none once standard input has ended and serving has stopped, or the error that
/// ended start-up.
std::optional<StartupError> runCommand(std::span<char* const> arguments, char* const* environment,
                                       Platform& platform);

/// Serves MCP on `transport` for the application at `endpoint` until the input ends, then
/// stops in order: the server drops the calls still in flight, the relay stops, and the loop
/// that they share runs the work that this left before anything goes.
void serveCommand(AgentEndpoint endpoint, Platform& platform,
                  std::shared_ptr<mcp::LineTransport> transport);

/// Writes the error's one line to standard error and exits with status 1.
[[noreturn]] void reportFailureAndExit(const StartupError& error);

}  // namespace pallax
