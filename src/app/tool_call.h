// The handling of one tools/call: find the tool, read and validate its arguments, relay it
// to the application, and turn the answer into a tool result, an error or no response.
#pragma once

#include <optional>

#include "mcp/server.h"
#include "relay/relay_connection.h"
#include "tools/catalogue.h"
#include "base/failure.h"
#include "wire/json_value.h"
#include "wire/relay_records.h"
#include "wire/tool_arguments.h"

namespace pallax {

/// What is relayed of a call: a turn address for the two turn tools, an input for the rest.
struct RelayedArguments {
  std::optional<AgentTurnAddress> turn;
  std::optional<AgentInput> input;
};

/// Answers `request` (the tools/call parameters) through `relay`, now or later.
void handleToolCall(const mcp::Request& request, RelayConnection& relay);

/// Reads and validates the `arguments` object of a call of `tool` (null when absent).
Outcome<RelayedArguments, mcp::RpcError> readArguments(AgentTool tool, const AgentValue& arguments);

/// Appends the tool result to `out` as compact JSON: one text item holding the value's text,
/// the value as structured content, and the error flag.
void toolResult(const ClientJSON& value, bool isError, std::string& out);

}  // namespace pallax
