// What the command gives the MCP server: its identity, capabilities and cache hints, the tool
// list and the handlers of tools/list and tools/call, and the initialize hook.
#pragma once

#include "mcp/server.h"
#include "relay/relay_connection.h"

namespace pallax {

/// name "pallax", version "1.0", title "Pallax"; only the tools capability, as an empty object;
/// and the cache hint of server/discover.
mcp::ServerSetup serverSetup();

/// Registers tools/list, tools/call, the initialize hook that hands the client's name and
/// title to `relay`, and the backlog hook that holds its replies while the client is slow to
/// read. `relay` must outlive the server.
void registerHandlers(mcp::Server& server, RelayConnection& relay);

}  // namespace pallax
