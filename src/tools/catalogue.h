// The 19 tools' descriptions and groups, and the argument fields of each group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/tool.h"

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

/// One argument field of a group.
struct AgentField {
  enum class Kind : std::uint8_t {
    choice,           ///< exactly one of `choices`
    choiceOrNull,     ///< one of `choices`, or null
    identifier,       ///< text of one character or more
    text,             ///< any text
    positiveInteger,  ///< an integer of 1 or more
    deck,             ///< {name: text or null, state: open or closed}
    deckName,         ///< {name: text or null}
    dashboardFilter,  ///< {deck?, event?, period?}
  };

  std::string_view name;
  Kind kind;
  std::span<const std::string_view> choices;  ///< the texts of the two choice kinds, else empty
  std::string_view summary;
};

AgentToolGroup groupOf(AgentTool tool);
std::string_view descriptionOf(AgentTool tool);

std::span<const AgentField> fieldsOf(AgentToolGroup group);
std::span<const std::string_view> requiredFieldsOf(AgentToolGroup group);

/// The nine endings of a match, in menu order.
std::span<const std::string_view> endingChoices();

}  // namespace pallax
