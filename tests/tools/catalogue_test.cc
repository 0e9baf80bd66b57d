#include "tools/catalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace pallax {
namespace {

using Kind = AgentField::Kind;

const AgentField* fieldNamed(AgentToolGroup group, std::string_view name) {
  for (const AgentField& field : fieldsOf(group)) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

std::vector<std::string_view> texts(std::span<const std::string_view> span) {
  return {span.begin(), span.end()};
}

std::vector<std::string_view> requiredNames(AgentToolGroup group) {
  std::vector<std::string_view> names;
  for (const AgentField& field : fieldsOf(group)) {
    if (field.required) names.push_back(field.name);
  }
  return names;
}

TEST(CatalogueTest, LooksToolsUpByTheirExactWireName) {
  for (AgentTool tool : allTools()) {
    EXPECT_EQ(toolNamed(wireName(tool)), tool) << wireName(tool);
  }
  EXPECT_EQ(toolNamed("fetch_cards"), AgentTool::fetchCards);
  EXPECT_EQ(groupOf(AgentTool::fetchCards), AgentToolGroup::cards);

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
  constexpr std::string_view kGroupNames[] = {"matches", "match", "game",  "turn", "card",
                                              "cards",   "step",  "state", "view", "setup"};
  for (AgentTool tool : allTools()) {
    std::string_view name = wireName(tool);
    name.remove_prefix(name.find('_') + 1);
    EXPECT_EQ(name, kGroupNames[static_cast<std::size_t>(groupOf(tool))]) << wireName(tool);
  }
  EXPECT_TRUE(takesTurnAddress(AgentTool::fetchTurn));
  EXPECT_TRUE(takesTurnAddress(AgentTool::navigateTurn));
  EXPECT_FALSE(takesTurnAddress(AgentTool::fetchGame));
}

TEST(CatalogueTest, RequiredFields) {
  using G = AgentToolGroup;
  EXPECT_TRUE(fieldsOf(G::state).empty());
  EXPECT_TRUE(fieldsOf(G::setup).empty());
  for (G group : {G::matches, G::card, G::view}) {
    EXPECT_EQ(requiredNames(group), std::vector<std::string_view>{});
  }
  EXPECT_EQ(requiredNames(G::match), (std::vector<std::string_view>{"matchID"}));
  EXPECT_EQ(requiredNames(G::game), (std::vector<std::string_view>{"matchID", "gameID"}));
  EXPECT_EQ(requiredNames(G::turn), (std::vector<std::string_view>{"matchID", "gameID", "turnID"}));
  EXPECT_EQ(requiredNames(G::step), (std::vector<std::string_view>{"entity", "direction"}));
  EXPECT_EQ(requiredNames(G::cards), (std::vector<std::string_view>{"query"}));
}

TEST(CatalogueTest, SameNameCanDifferByGroup) {
  EXPECT_EQ(fieldNamed(AgentToolGroup::matches, "query")->kind, Kind::text);
  EXPECT_EQ(fieldNamed(AgentToolGroup::cards, "query")->kind, Kind::identifier);

  const std::string_view stepSummary =
      "The match to step from, or the match of the game or the turn to step from. Absent: what "
      "the window shows.";
  EXPECT_EQ(fieldNamed(AgentToolGroup::step, "matchID")->summary, stepSummary);
  for (AgentToolGroup group :
       {AgentToolGroup::match, AgentToolGroup::game, AgentToolGroup::turn, AgentToolGroup::card}) {
    EXPECT_EQ(fieldNamed(group, "matchID")->summary, "A matchID that a tool gave.");
  }
}

TEST(CatalogueTest, EndingChoices) {
  const AgentField* ending = fieldNamed(AgentToolGroup::matches, "ending");
  EXPECT_EQ(ending->kind, Kind::choiceOrNull);
  EXPECT_EQ(texts(ending->choices), (std::vector<std::string_view>{
                                        "life", "emptyLibrary", "concession", "timeout", "poison",
                                        "cardEffect", "unknown", "draw", "unfinished"}));
}

}  // namespace
}  // namespace pallax
