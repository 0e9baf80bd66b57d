// The tools the command offers, and what it accepts as their arguments.
//
// An argument field is made from the AgentInput member it fills and the kind of value it takes,
// which give it its name and its reader. The catalogue gives each of the 19 tools (whose order
// and wire names are base/tool.h's) its description and group, and each group its argument
// fields with their summaries. The schemas turn those tables into the JSON Schemas and the tool
// records that the MCP client lists, built once. Validation checks a call's arguments against
// its group with the fields' readers and builds the AgentInput that the request to the
// application carries; it is stricter than the schemas, which only tell the client what to
// send.
#pragma once

#include "tools/argument_field.h"
#include "tools/catalogue.h"
#include "tools/schemas.h"
#include "tools/validation.h"
