// The 19 tools' descriptions and groups, and the argument fields of each group.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/tool.h"
#include "tools/argument_field.h"

namespace pallax {

/// The groups of tools that share argument fields: a `fetch_` tool and its `navigate_` twin.
enum class AgentToolGroup : std::uint8_t {
  matches,
  match,
  game,
  turn,
  card,
  cards,
  step,
  state,
  view,
  setup
};

AgentToolGroup groupOf(AgentTool tool);
std::string_view descriptionOf(AgentTool tool);

/// The argument fields of a group, in the order that validation reads them and that its
/// refusals name them.
std::span<const AgentField> fieldsOf(AgentToolGroup group);

}  // namespace pallax
