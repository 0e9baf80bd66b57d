// What the command gives the MCP server: its identity, its capabilities, the tool list and
// the handlers of tools/list and tools/call, and the initialize hook.
#pragma once

#include "mcp/server.h"
#include "relay/relay_connection.h"
#include "wire/json_value.h"

namespace pallax {

/// name "pallax", version "1.0", title "Pallax".
mcp::ServerIdentity serverIdentity();
/// Only the tools capability, as an empty object.
AgentValue serverCapabilities();

/// Registers tools/list, tools/call, the initialize hook that hands the client's name and
/// title to `relay`, and the backlog hook that holds its replies while the client is slow to
/// read. `relay` must outlive the server.
void registerHandlers(mcp::Server& server, RelayConnection& relay);

}  // namespace pallax
