// The handling of one tools/call: find the tool, read and validate its arguments, relay it
// to the application, and turn the answer into the client's form: a tool result, an error or
// no response.
#pragma once

#include <string>

#include "base/failure.h"
#include "base/tool.h"
#include "mcp/server.h"
#include "relay/relay_connection.h"
#include "wire/json_value.h"
#include "wire/relay_records.h"

namespace pallax {

/// Answers `request` (the tools/call parameters) through `relay`, now or later.
void handleToolCall(const mcp::Request& request, RelayConnection& relay);

/// Reads and validates the `arguments` object of a call of `tool` (null when absent).
Outcome<AgentCallArguments, mcp::RpcError> readArguments(AgentTool tool,
                                                         const AgentValue& arguments);

/// The client as the relay names it in its hello, from an MCP clientInfo object (its name and
/// title; neither when `clientInfo` is null or holds neither).
AgentClientInfo clientInfoFrom(const AgentValue* clientInfo);

/// Writes the tool result's members: one text item holding `valueText` (the value's compact
/// JSON in the client's form), the same value as structured content, and the error flag.
void writeToolResult(std::string_view valueText, bool isError, mcp::ResultWriter& result);

}  // namespace pallax
