/*
 * Checks the table of tools from both ends: from wire name to tool and back, and from a tool's
 * position to its name, description and group. Lookup has to be exact, and the enum values double
 * as indexes, so the order of the enums is part of what these tests hold fixed.
 */
#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pallax {
namespace {

TEST(CatalogueTest, LooksToolsUpByTheirExactWireName) {
  for (AgentTool tool : allTools()) {
    EXPECT_EQ(toolNamed(wireName(tool)), tool) << wireName(tool);
  }
  EXPECT_EQ(toolNamed("fetch_cards"), AgentTool::fetchCards);
  EXPECT_EQ(groupOf(AgentTool::fetchCards), AgentToolGroup::cards);

  // Near misses in case, spaces, ending and length. The last one is given its length of 12, so
  // that the NUL counts as part of the name.
  for (std::string_view name : std::initializer_list<std::string_view>{
           "Fetch_matches", "fetch_Matches", " fetch_matches", "fetch_matches ", "navigate_cards",
           "fetch_", "", "fetch_matches\n", std::string_view("fetch_match\0", 12)}) {
    EXPECT_EQ(toolNamed(name), std::nullopt) << name;
  }
}

TEST(CatalogueTest, ListsNineteenToolsInOrder) {
  ASSERT_EQ(allTools().size(), 19u);
  EXPECT_EQ(wireName(allTools().front()), "fetch_matches");
  EXPECT_EQ(wireName(allTools().back()), "navigate_setup");

  int fetches = 0, navigations = 0;
  for (std::size_t i = 0; i < allTools().size(); ++i) {
    const AgentTool tool = allTools()[i];
    EXPECT_EQ(static_cast<std::size_t>(tool), i);
    std::string_view name = wireName(tool);
    if (name.starts_with("fetch_")) ++fetches;
    if (name.starts_with("navigate_")) ++navigations;
    EXPECT_FALSE(descriptionOf(tool).empty()) << name;
  }
  EXPECT_EQ(fetches, 10);
  EXPECT_EQ(navigations, 9);
}

TEST(CatalogueTest, GroupIsTheEndingOfTheWireName) {
  // Indexed by the group's enum value, so the names stand in the order of the enum.
  constexpr std::string_view kGroupNames[] = {"matches", "match", "game",  "turn", "card",
                                              "cards",   "step",  "state", "view", "setup"};
  for (AgentTool tool : allTools()) {
    std::string_view name = wireName(tool);
    // In "fetch_matches" the underscore is at 5, so six characters go and "matches" is left.
    name.remove_prefix(name.find('_') + 1);
    EXPECT_EQ(name, kGroupNames[static_cast<std::size_t>(groupOf(tool))]) << wireName(tool);
  }
  EXPECT_TRUE(takesTurnAddress(AgentTool::fetchTurn));
  EXPECT_TRUE(takesTurnAddress(AgentTool::navigateTurn));
  EXPECT_FALSE(takesTurnAddress(AgentTool::fetchGame));
}

}  // namespace
}  // namespace pallax
