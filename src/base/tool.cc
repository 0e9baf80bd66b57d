/*
 * Ties each tool to its wire name by position: the enumerator's number indexes the name table, and
 * the reverse lookup scans the tools comparing names.
 */
#include "base/tool.h"

#include <array>

namespace pallax {
namespace {

// Must keep the enumerators' order: navigateTurn is 7, so the eighth name is navigate_turn. A
// missing name would still compile, leaving an empty one at the end.
constexpr std::array<std::string_view, kToolCount> kWireNames = {
    "fetch_matches", "navigate_matches", "fetch_match",   "navigate_match", "fetch_game",
    "navigate_game", "fetch_turn",       "navigate_turn", "fetch_card",     "navigate_card",
    "fetch_cards",   "fetch_step",       "navigate_step", "fetch_state",    "navigate_state",
    "fetch_view",    "navigate_view",    "fetch_setup",   "navigate_setup"};

// The cast relies on enumerators that count up from 0 without gaps.
constexpr std::array<AgentTool, kToolCount> kAllTools = [] {
  std::array<AgentTool, kToolCount> tools{};
  for (std::size_t i = 0; i < kToolCount; ++i) tools[i] = static_cast<AgentTool>(i);
  return tools;
}();

}  // namespace

std::span<const AgentTool> allTools() { return kAllTools; }

std::string_view wireName(AgentTool tool) { return kWireNames[static_cast<std::size_t>(tool)]; }

std::optional<AgentTool> toolNamed(std::string_view name) {
  for (AgentTool tool : kAllTools) {
    if (wireName(tool) == name) return tool;
  }
  return std::nullopt;
}

bool takesTurnAddress(AgentTool tool) {
  return tool == AgentTool::fetchTurn || tool == AgentTool::navigateTurn;
}

}  // namespace pallax
