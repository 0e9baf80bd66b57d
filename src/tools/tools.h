// The tools the command offers, and what it accepts as their arguments.
//
// The catalogue fixes the 19 tools, in list order: each tool's wire name, description and group,
// and each group's argument fields with their kinds and summaries. The schemas turn those
// tables into the JSON Schemas and the tool records that the MCP client lists, built once.
// Validation checks a call's arguments against its group and builds the AgentInput that the
// request to the application carries; it is stricter than the schemas, which only tell the
// client what to send.
#pragma once

#include "tools/catalogue.h"
#include "tools/schemas.h"
#include "tools/validation.h"
