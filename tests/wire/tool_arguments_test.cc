/*
 * Pins the JSON form of AgentInput in both directions: writeRelayText turns a record into text,
 * and readAgentInput turns a parsed value back into a record or an error with a code and a
 * message. Most expected JSON is parsed by json() before comparing, so its spacing does not
 * matter; one test compares raw text to fix member order and escaping. everyField() and
 * kEveryFieldJSON describe the same record, so a change to one has to be matched in the other and
 * in the raw text.
 */
#include "wire/tool_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

using Filter = AgentInput::DashboardFilter;

// Text that does not parse records a failure but lets the test go on with a default AgentValue.
// EXPECT is needed here because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
AgentValue json(std::string_view text) {
  auto value = readJSON(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : AgentValue();
}

/// A record with every field present.
AgentInput everyField() {
  AgentInput input;
  input.query = "Mono Red";
  input.result = AgentInput::ResultFilter::lost;
  input.ending = "emptyLibrary";
  input.cursor = "c/2";
  input.limit = 10;
  input.matchID = "M-1";
  input.gameID = 2;
  input.turnID = 3;
  input.instanceID = 4;
  input.grpID = 5;
  input.entity = AgentInput::Entity::turn;
  input.direction = AgentInput::Direction::previous;
  input.historySidebar = AgentInput::Visibility::hidden;
  input.turnList = AgentInput::Visibility::shown;
  input.deck = AgentInput::DeckChange{"Azorius", AgentInput::Fold::closed};
  input.cardInspector = AgentInput::Inspector::closed;
  input.screen = AgentInput::Screen::dashboard;
  // Both choices are set differently on purpose: the deck choice carries no data and becomes
  // {"all": {}}, while the event choice carries a name and becomes {"event": {"_0": "Ladder"}}.
  input.dashboardFilter =
      Filter{Filter::AllDecks{}, Filter::EventName{"Ladder"}, AgentInput::Period::last30Days};
  // A DeckName without a name is still a present field. It is written as "shownDeck": {}, whereas
  // an unset shownDeck writes no member.
  input.shownDeck = AgentInput::DeckName{};
  input.autoplay = AgentInput::AutoplayState::playing;
  input.autoplaySpeed = AgentInput::Speed::slow;
  return input;
}

constexpr std::string_view kEveryFieldJSON = R"({
  "query": "Mono Red", "result": "lost", "ending": "emptyLibrary", "cursor": "c/2", "limit": 10,
  "matchID": "M-1", "gameID": 2, "turnID": 3, "instanceID": 4, "grpID": 5, "entity": "turn",
  "direction": "previous", "historySidebar": "hidden", "turnList": "shown",
  "deck": {"name": "Azorius", "state": "closed"}, "cardInspector": "closed",
  "screen": "dashboard",
  "dashboardFilter": {"deck": {"all": {}}, "event": {"event": {"_0": "Ladder"}},
                      "period": "last30Days"},
  "shownDeck": {}, "autoplay": "playing", "autoplaySpeed": "slow"
})";

TEST(ToolArgumentsTest, WritesOneMemberPerPresentField) {
  // Each slot starts as a default record, so a case sets only the fields it is about. The size
  // must stay one above the highest index used below.
  std::vector<std::pair<AgentInput, std::string_view>> cases(9);
  cases[0].second = "{}";

  cases[1].first.limit = 10;
  cases[1].first.result = AgentInput::ResultFilter::won;
  cases[1].second = R"({"limit": 10, "result": "won"})";

  cases[2].first.shownDeck = AgentInput::DeckName{"N"};
  cases[2].second = R"({"shownDeck": {"name": "N"}})";

  cases[3].first.shownDeck = AgentInput::DeckName{};
  cases[3].second = R"({"shownDeck": {}})";

  // The missing name is left out, not written as null, while state is still written.
  cases[4].first.deck = AgentInput::DeckChange{std::nullopt, AgentInput::Fold::closed};
  cases[4].second = R"({"deck": {"state": "closed"}})";

  // The trailing {} leaves the period unset, so the expected object has no "period" member.
  cases[5].first.dashboardFilter = Filter{Filter::AllDecks{}, Filter::EventName{"E"}, {}};
  cases[5].second =
      R"({"dashboardFilter": {"deck": {"all": {}}, "event": {"event": {"_0": "E"}}}})";

  // A DeckName with no name selects the "deck" choice with an empty object, which must stay
  // distinct from the "all" choice.
  cases[6].first.dashboardFilter = Filter{AgentInput::DeckName{}, Filter::AllEvents{}, {}};
  cases[6].second = R"({"dashboardFilter": {"deck": {"deck": {}}, "event": {"all": {}}}})";

  cases[7].first = everyField();
  cases[7].second = kEveryFieldJSON;

  // The record holds a real newline, while the raw string below holds the two-character JSON
  // escape for it.
  cases[8].first.query = "a/\"b\n";
  cases[8].second = R"({"query": "a/\"b\n"})";

  for (const auto& [input, expected] : cases) {
    std::string text;
    writeRelayText(input, text);
    const AgentValue written = json(text);
    // Compares parsed values, not text. Case 1 lists limit before result although the writer puts
    // result first, so this relies on equality that ignores member order.
    EXPECT_EQ(written, json(expected)) << text;
    // Written without building the value, the text is the one the writer gives the value.
    EXPECT_EQ(text, toJSON(written, kRelayStyle));
    // Reading the written value back must give an equal record, so an absent field and a present
    // but empty one may not collapse into each other. The ASSERT stops the test before a failed
    // result is dereferenced.
    auto readBack = readAgentInput(written);
    ASSERT_TRUE(readBack.ok()) << readBack.error().message;
    EXPECT_EQ(*readBack, input) << expected;
  }
}

// A relay line holds the members in the record's declaration order.
TEST(ToolArgumentsTest, RelayTextFollowsTheDeclarationOrder) {
  std::string text;
  writeRelayText(everyField(), text);
  // Compared byte for byte: no spaces between members, and the slash in "c/2" is escaped as \/,
  // which a comparison of parsed values would not show.
  EXPECT_EQ(text, R"({"query":"Mono Red","result":"lost","ending":"emptyLibrary","cursor":"c\/2",)"
                  R"("limit":10,"matchID":"M-1","gameID":2,"turnID":3,"instanceID":4,"grpID":5,)"
                  R"("entity":"turn","direction":"previous","historySidebar":"hidden",)"
                  R"("turnList":"shown","deck":{"name":"Azorius","state":"closed"},)"
                  R"("cardInspector":"closed","screen":"dashboard","dashboardFilter":{"deck":)"
                  R"({"all":{}},"event":{"event":{"_0":"Ladder"}},"period":"last30Days"},)"
                  R"("shownDeck":{},"autoplay":"playing","autoplaySpeed":"slow"})");
}

TEST(ToolArgumentsTest, ReadingTreatsNullAsAbsentAndIgnoresOtherMembers) {
  // Names are case-sensitive, so "Limit" is just another unknown member and its string value does
  // not raise the integer error that "limit" would.
  auto input = readAgentInput(json(R"({"query": null, "extra": 1, "Limit": "x"})"));
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(*input, AgentInput());

  // A null inside a chosen object does not undo the choice: {"deck": {"_0": null}} still selects a
  // DeckName, only without a name. A null event or period leaves that field unset.
  input = readAgentInput(json(R"({"deck": {"name": null, "state": "open"},
                                  "dashboardFilter": {"deck": {"deck": {"_0": null}},
                                                      "event": null, "period": null},
                                  "shownDeck": {"name": null, "other": 1}})"));
  ASSERT_TRUE(input.ok()) << input.error().message;
  AgentInput expected;
  expected.deck = AgentInput::DeckChange{std::nullopt, AgentInput::Fold::open};
  expected.dashboardFilter = Filter{AgentInput::DeckName{}, std::nullopt, std::nullopt};
  expected.shownDeck = AgentInput::DeckName{};
  EXPECT_EQ(*input, expected);
}

TEST(ToolArgumentsTest, ChoiceRecordsCountOnlyTheirOwnNames) {
  // Of "all" and "y" only "all" is a choice name, so the count is one and the read succeeds. The
  // "x" inside the chosen object is ignored too.
  auto input = readAgentInput(json(R"({"dashboardFilter": {"deck": {"all": {"x": 1}, "y": 2},
                                                           "event": {"event": {"_0": "E"}}}})"));
  ASSERT_TRUE(input.ok()) << input.error().message;
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(input->dashboardFilter,
            (Filter{Filter::AllDecks{}, Filter::EventName{"E"}, std::nullopt}));
}

TEST(ToolArgumentsTest, ReadingFailsAsAWholeNamingTheMember) {
  // The integer 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold. A
  // choice object must have exactly one recognised name: {} and {"x": {}} have none, and "all"
  // with "deck" has two, so these fail with the same message, which names no member. A null in a
  // required member such as deck.state counts as missing.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"[]", "The input is not an object."},
      {R"({"limit": "10"})", "limit is not a 64-bit integer."},
      {R"({"limit": 1.5})", "limit is not a 64-bit integer."},
      {R"({"limit": 9223372036854775808})", "limit is not a 64-bit integer."},
      {R"({"query": 1})", "query is not a string."},
      {R"({"result": "Won"})", "result is not a known value."},
      {R"({"dashboardFilter": {"period": "Last7Days"}})",
       "dashboardFilter.period is not a known value."},
      {R"({"deck": {"name": "a"}})", "deck.state is missing."},
      {R"({"deck": {"state": null}})", "deck.state is missing."},
      {R"({"shownDeck": "a"})", "shownDeck is not an object."},
      {R"({"dashboardFilter": {"deck": {}}})", "Invalid number of keys found, expected one."},
      {R"({"dashboardFilter": {"deck": {"all": {}, "deck": {}}}})",
       "Invalid number of keys found, expected one."},
      {R"({"dashboardFilter": {"event": {"x": {}}}})",
       "Invalid number of keys found, expected one."},
      {R"({"dashboardFilter": {"deck": {"all": true}}})",
       "dashboardFilter.deck.all is not an object."},
      {R"({"dashboardFilter": {"deck": {"deck": {"_0": 5}}}})",
       "dashboardFilter.deck.deck._0 is not a string."},
      {R"({"dashboardFilter": {"event": {"event": {}}}})",
       "dashboardFilter.event.event._0 is missing."},
      // The first wrong member in field order is the one named.
      {R"({"autoplaySpeed": 1, "query": 1})", "query is not a string."},
  };
  for (const auto& [text, message] : kCases) {
    auto input = readAgentInput(json(text));
    // Has to be an ASSERT, since the lines below take the error out of the result.
    ASSERT_FALSE(input.ok()) << text;
    EXPECT_EQ(input.error().code, "invalid_input");
    EXPECT_EQ(input.error().message, message) << text;
  }
}

TEST(ToolArgumentsTest, EnumerationTextsAreSpelledExactly) {
  // These strings are what goes into the JSON, so renaming an enumerator must not alter them.
  EXPECT_EQ(textOf(AgentInput::ResultFilter::lost), "lost");
  EXPECT_EQ(textOf(AgentInput::Entity::game), "game");
  EXPECT_EQ(textOf(AgentInput::Direction::previous), "previous");
  EXPECT_EQ(textOf(AgentInput::Visibility::hidden), "hidden");
  EXPECT_EQ(textOf(AgentInput::Fold::closed), "closed");
  EXPECT_EQ(textOf(AgentInput::Inspector::closed), "closed");
  EXPECT_EQ(textOf(AgentInput::Screen::dashboard), "dashboard");
  EXPECT_EQ(textOf(AgentInput::Period::last7Days), "last7Days");
  EXPECT_EQ(textOf(AgentInput::Period::last30Days), "last30Days");
  EXPECT_EQ(textOf(AgentInput::AutoplayState::paused), "paused");
  EXPECT_EQ(textOf(AgentInput::Speed::normal), "normal");

  // Matching is exact: a different capital or a trailing space yields no value instead of the
  // nearest match.
  EXPECT_EQ(fromText<AgentInput::Period>("last7Days"), AgentInput::Period::last7Days);
  EXPECT_EQ(fromText<AgentInput::Period>("Last7Days"), std::nullopt);
  EXPECT_EQ(fromText<AgentInput::Period>("last7Days "), std::nullopt);
  EXPECT_EQ(fromText<AgentInput::Direction>("last"), AgentInput::Direction::last);
  // Adding or removing a direction changes this count, so it has to be updated together with the
  // enumeration.
  EXPECT_EQ(textsOf<AgentInput::Direction>().size(), 4u);
}

}  // namespace
}  // namespace pallax
