// AgentTool: the 19 tools in list order. Its wire name is the MCP tool name and the relay
// request's `tool`; what each tool takes and says of itself is the catalogue's (tools/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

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

/// Every tool in declaration order.
std::span<const AgentTool> allTools();
/// The wire name, from "fetch_matches" to "navigate_setup".
std::string_view wireName(AgentTool tool);
/// The tool whose wire name equals `name` exactly, or none.
std::optional<AgentTool> toolNamed(std::string_view name);
/// True for fetch_turn and navigate_turn, which carry a turn address instead of an input.
bool takesTurnAddress(AgentTool tool);

}  // namespace pallax
