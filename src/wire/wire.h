// The records that cross the socket to the application, and the JSON they are made of. JSON
// is read and written through simdjson's public On-Demand interface and our own writer; the
// records above it never see either.
//
//   json_value.h      AgentValue: what one JSON value is, and equality.
//   json_reader.h     readJSON(), and readMembers() for the root members a record needs.
//   json_writer.h     writeJSON() in the relay's style or the client's, and string escaping.
//   tool_arguments.h  AgentInput: a call's validated arguments, with their JSON form.
//   relay_records.h   the request and reply lines, as records and as text.
#pragma once

#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_writer.h"
#include "wire/relay_records.h"
#include "wire/tool_arguments.h"
