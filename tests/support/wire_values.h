// The values that the relay's records carry, for tests to compare: each is read with readJSON()
// from the text that the command itself writes, or from the reply it reads as it reads one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/failure.h"
#include "wire/json_reader.h"
#include "wire/json_value.h"
#include "wire/json_view.h"
#include "wire/relay_records.h"
#include "wire/tool_arguments.h"

namespace pallax {

/// The JSON form of `input`: its relay text, read back.
inline AgentValue inputForm(const AgentInput& input) {
  std::string text;
  writeRelayText(input, text);
  return readJSON(text).value();
}

/// The value of `view`: its client text, read back.
inline AgentValue valueOf(const JsonView& view) {
  std::string text;
  view.write(text);
  return readJSON(text).value();
}

/// Reads a reply line as an AgentReplyReader does, into a record of its own.
inline Outcome<AgentReply> decodeReply(std::string_view line) {
  std::string padded(line);
  padded.resize(line.size() + kJsonPadding);
  AgentReplyReader reader;
  Outcome<AgentReplyView> view = reader.read(std::string_view(padded).substr(0, line.size()));
  if (!view) return view.error();
  AgentReply reply{std::string(view->id), std::nullopt, std::move(view->failure)};
  if (view->value) reply.value = valueOf(*view->value);
  return reply;
}

}  // namespace pallax
