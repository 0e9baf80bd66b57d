// The JSON Schemas of the tools' arguments and results, and the MCP tool records built from
// them. Everything here is constant: built from the catalogue, never from a call.
#pragma once

#include <vector>

#include "tools/catalogue.h"
#include "wire/json_value.h"

namespace pallax {

/// The schema of a group's arguments object: "type", "properties", "required" and
/// "additionalProperties" false, all four always present.
AgentValue inputSchema(AgentToolGroup group);

/// The schema of every tool's structured result: an object that holds "data" or "error",
/// may hold "navigation", and holds nothing else.
const AgentValue& toolOutputSchema();

/// The MCP tool record: name, description, inputSchema, outputSchema and annotations with
/// all four hints given.
AgentValue toolRecord(AgentTool tool);

/// The records of every tool in tool-list order, built once on first use (thread-safe).
const std::vector<AgentValue>& toolList();

}  // namespace pallax
