// The records that cross the socket to the application, the JSON they are made of, and the
// lines they travel in. JSON is read through simdjson's public interface (On-Demand for values
// that are kept, the DOM for a reply, read where it lies) and written by our own writer; the
// records above it never see either.
//
//   line_framer.h     LineFramer: the lines of a byte stream, lent padded for a reader.
//   json_value.h      AgentValue: what one JSON value is, and equality.
//   json_reader.h     readJSON(), and readMembers() for the root members a record needs.
//   json_writer.h     writeJSON() in the relay's style or the client's, and string escaping.
//   escape_scan.h     how the string writer finds the bytes to escape, sixteen at a time.
//   json_view.h       JsonView: a reply's value in its flat document, written as the client
//                     reads it.
//   tool_arguments.h  AgentInput: a call's validated arguments, with their JSON form.
//   relay_records.h   the request and reply lines, as records and as text, and the reader of
//                     reply lines.
#pragma once

#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_view.h"
#include "wire/json_writer.h"
#include "wire/line_framer.h"
#include "wire/relay_records.h"
#include "wire/tool_arguments.h"
