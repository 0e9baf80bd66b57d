// The 19 tools: wire names, descriptions, groups and the argument fields of each group.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pallax {

/// The tools, in the order of the tool list.
enum class AgentTool : std::uint8_t {
  fetchMatches,
  navigateMatches,
  fetchMatch,
  navigateMatch,
  fetchGame,
  navigateGame,
  fetchTurn,
  navigateTurn,
  fetchCard,
  navigateCard,
  fetchCards,
  fetchStep,
  navigateStep,
  fetchState,
  navigateState,
  fetchView,
  navigateView,
  fetchSetup,
  navigateSetup,
};

inline constexpr std::size_t kToolCount = 19;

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

/// Every tool in declaration order.
std::span<const AgentTool> allTools();
/// The wire name: the MCP tool name and the relay request's `tool`.
std::string_view wireName(AgentTool tool);
/// The tool whose wire name equals `name` exactly, or none.
std::optional<AgentTool> toolNamed(std::string_view name);
AgentToolGroup groupOf(AgentTool tool);
std::string_view descriptionOf(AgentTool tool);
/// True for fetch_turn and navigate_turn, which carry a turn address instead of an input.
bool takesTurnAddress(AgentTool tool);

std::span<const AgentField> fieldsOf(AgentToolGroup group);
std::span<const std::string_view> requiredFieldsOf(AgentToolGroup group);

/// The nine endings of a match, in menu order.
std::span<const std::string_view> endingChoices();

}  // namespace pallax
