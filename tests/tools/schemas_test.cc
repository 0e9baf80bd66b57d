/*
 * Holds the JSON schemas and tool records to literal copies and to the tools/list answer in the
 * command's golden transcript. Expected values are parsed from JSON text, so spacing in the
 * literals does not matter. A change to a description, field or hint therefore has to be made here
 * or in the transcript as well as in the tools. Records and pinned answers are matched by
 * position, which makes the order of the tools part of the contract.
 */
#include "tools/schemas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/transcript.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

using testing::Exchange;
using testing::readTranscript;

// Text that does not parse fails the test but still gives a default value, so the caller goes on
// to its own comparison instead of reading a missing result.
AgentValue json(std::string_view text) {
  auto value = readJSON(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : AgentValue();
}

/// The tool records that answer tools/list in the command's golden transcript
/// (tests/app/transcripts/tools_list.txt), found from this file's path.
std::vector<AgentValue> pinnedToolRecords() {
  // Two parent_path() calls go from tests/tools/schemas_test.cc to tests/tools and then to tests,
  // so the working directory plays no part as long as __FILE__ can be resolved.
  const std::filesystem::path path = std::filesystem::path(__FILE__).parent_path().parent_path() /
                                     "app" / "transcripts" / "tools_list.txt";
  for (const Exchange& exchange : readTranscript(path).exchanges) {
    for (const std::string& line : exchange.expected) {
      // Searches the raw text, so the answer must be written without spaces and with tools as the
      // first member of its result. Other replies in the transcript are passed over unparsed.
      if (line.find(R"("result":{"tools":[)") == std::string::npos) continue;
      const AgentValue answer = json(line);
      // The returned vector is a copy, made before `answer`, which the pointers lead into, is
      // destroyed.
      return *answer.find("result")->find("tools")->asArray();
    }
  }
  // Reached when no expected line matched. The empty list then stops the callers at their size
  // checks, before they index into it.
  ADD_FAILURE() << "no answer to tools/list in " << path;
  return {};
}

TEST(SchemasTest, MatchesGroupInputSchema) {
  // For ending, null stands both in the type and in the enum: JSON Schema applies the two
  // together, so leaving it out of either would refuse null.
  const AgentValue expected = json(R"({
    "type": "object",
    "properties": {
      "query": {"type": "string", "description": "Text that the deck name or the opponent's name contains, as the search of the history list finds it: capital and small letters are the same, and spaces count. Absent or empty: no search."},
      "result": {"type": "string", "enum": ["all", "won", "lost"], "description": "all, won or lost, as the segments of the history filter. Absent: all."},
      "ending": {"type": ["string", "null"],
                 "enum": ["life", "emptyLibrary", "concession", "timeout", "poison", "cardEffect", "unknown", "draw", "unfinished", null],
                 "description": "The ending of the match, as the menu of the history filter has it, or null for any ending. Absent: any ending."},
      "cursor": {"type": "string", "minLength": 1, "description": "The nextCursor of the page before, with the same other arguments. Absent: the first page."},
      "limit": {"type": "integer", "minimum": 1, "description": "The number of rows of a page. Absent: 50."}
    },
    "required": [],
    "additionalProperties": false
  })");
  EXPECT_EQ(inputSchema(AgentToolGroup::matches), expected)
      << toJSON(inputSchema(AgentToolGroup::matches), kClientStyle);
}

TEST(SchemasTest, ViewGroupInputSchema) {
  // The deck objects require name even though it may be null, so "no name" has to be said
  // outright. dashboardFilter has no required list, since an absent part means unchanged.
  const AgentValue expected = json(R"({
    "type": "object",
    "properties": {
      "screen": {"type": "string", "enum": ["dashboard", "deck"], "description": "dashboard or deck: shows the dashboard, or shows its Deck tab with the filter as it stands (one deck, or all decks together while the filter holds each deck)."},
      "dashboardFilter": {
        "type": "object",
        "description": "The filter of the dashboard: an object with deck, event and period. An absent part keeps its value, and all clears a part.",
        "properties": {
          "deck": {"type": ["object", "string"],
                   "description": "all for each deck, or an object with name (text, or null for the deck with no name). Absent: unchanged.",
                   "properties": {"name": {"type": ["string", "null"]}},
                   "required": ["name"],
                   "additionalProperties": false},
          "event": {"type": "string", "minLength": 1, "description": "all for each event, or an event name from filterChoices.events. Absent: unchanged."},
          "period": {"type": "string", "enum": ["all", "today", "last7Days", "last30Days"], "description": "all, today, last7Days or last30Days. Absent: unchanged."}
        },
        "additionalProperties": false
      },
      "shownDeck": {
        "type": "object",
        "description": "A deck to show on the dashboard's Deck tab, with that deck in its filter: an object with name as fetch_state gives it, or null for the deck of the matches with no deck name.",
        "properties": {"name": {"type": ["string", "null"]}},
        "required": ["name"],
        "additionalProperties": false
      },
      "autoplay": {"type": "string", "enum": ["playing", "paused"], "description": "playing or paused: starts or stops autoplay on the shown game."},
      "autoplaySpeed": {"type": "string", "enum": ["slow", "normal", "fast"], "description": "slow, normal or fast: the interval between turns of autoplay, stored as in the window."},
      "historySidebar": {"type": "string", "enum": ["shown", "hidden"], "description": "shown or hidden: the history sidebar."},
      "turnList": {"type": "string", "enum": ["shown", "hidden"], "description": "shown or hidden: the turn list. It shows only while a turn shows."},
      "deck": {
        "type": "object",
        "description": "A deck of the history list to open or to close: its name as fetch_state gives it, or null for the deck of the matches with no deck name, and the state open or closed. A change while no search and no filter is set is stored, as a click on the deck's header is.",
        "properties": {"name": {"type": ["string", "null"]}, "state": {"type": "string", "enum": ["open", "closed"]}},
        "required": ["name", "state"],
        "additionalProperties": false
      },
      "cardInspector": {"type": "string", "enum": ["closed"], "description": "closed: closes the card inspector."}
    },
    "required": [],
    "additionalProperties": false
  })");
  EXPECT_EQ(inputSchema(AgentToolGroup::view), expected)
      << toJSON(inputSchema(AgentToolGroup::view), kClientStyle);
}

TEST(SchemasTest, CardsQueryHasAMinimumLengthAndIsRequired) {
  // Kept in a local because `query` points into it and is used on the lines below.
  const AgentValue schema = inputSchema(AgentToolGroup::cards);
  const AgentValue* query = schema.find("properties")->find("query");
  EXPECT_EQ(*query->find("type"), AgentValue("string"));
  // An empty query is refused here, while the matches group takes one and has no minLength on its
  // query.
  EXPECT_EQ(*query->find("minLength"), AgentValue::integer(1));
  EXPECT_EQ(*schema.find("required"), json(R"(["query"])"));
}

TEST(SchemasTest, RequiredArraysKeepTheirOrder) {
  // Validation asks for missing fields in this order too: a game with no arguments is told to
  // supply matchID, and only then gameID. The card list is empty because its choice between grpID
  // and the four other fields is left to the combination check.
  const std::pair<AgentToolGroup, std::string_view> kCases[] = {
      {AgentToolGroup::step, R"(["entity", "direction"])"},
      {AgentToolGroup::turn, R"(["matchID", "gameID", "turnID"])"},
      {AgentToolGroup::game, R"(["matchID", "gameID"])"},
      {AgentToolGroup::card, "[]"},
  };
  for (const auto& [group, required] : kCases) {
    EXPECT_EQ(*inputSchema(group).find("required"), json(required)) << required;
  }
}

TEST(SchemasTest, GroupsWithoutFieldsStillHaveTheWholeShell) {
  // With no properties and additionalProperties false, the empty object is the one value that
  // fits.
  const AgentValue expected = json(
      R"({"type": "object", "properties": {}, "required": [], "additionalProperties": false})");
  EXPECT_EQ(inputSchema(AgentToolGroup::state), expected);
  EXPECT_EQ(inputSchema(AgentToolGroup::setup), expected);
}

TEST(SchemasTest, OutputSchema) {
  // A result needs data or error, and anyOf lets it have both; navigation alone, as in
  // {"navigation": {}}, matches neither branch.
  EXPECT_EQ(toolOutputSchema(), json(R"({
    "type": "object",
    "properties": {"data": {"type": "object"}, "navigation": {"type": "object"}, "error": {"type": "object"}},
    "anyOf": [{"required": ["data"]}, {"required": ["error"]}],
    "additionalProperties": false
  })"));
}

// The records as the client gets them, pinned by the golden tools/list transcript of the
// command; the client sees them with their members sorted, as toJSON writes them here.
TEST(SchemasTest, RecordsAreTheOnesTheToolsListTranscriptPins) {
  const std::vector<AgentValue> pinned = pinnedToolRecords();
  // Stops here on a difference, because the loop uses one index for both lists.
  ASSERT_EQ(pinned.size(), allTools().size());
  for (std::size_t i = 0; i < pinned.size(); ++i) {
    const AgentTool tool = allTools()[i];
    const AgentValue record = toolRecord(tool);
    ASSERT_EQ(record.asObject()->size(), 5u) << wireName(tool);
    EXPECT_EQ(*record.find("name"), AgentValue(wireName(tool)));
    // Both sides go through the same writer, so the comparison does not depend on how the
    // transcript spaces its JSON.
    EXPECT_EQ(toJSON(record, kClientStyle), toJSON(pinned[i], kClientStyle));
    // The parts that the catalogue and the schemas give one by one.
    EXPECT_EQ(*pinned[i].find("description"), AgentValue(descriptionOf(tool)));
    // Compared with the pinned record rather than with `record`, so the schema function is itself
    // held to the transcript.
    EXPECT_EQ(toJSON(inputSchema(groupOf(tool)), kClientStyle),
              toJSON(*pinned[i].find("inputSchema"), kClientStyle));
  }
}

TEST(SchemasTest, HintsFollowTheKindOfTool) {
  int readOnly = 0;
  for (AgentTool tool : allTools()) {
    const bool fetches = wireName(tool).starts_with("fetch_");
    // The bool adds 1 for a fetching tool and 0 for another.
    readOnly += fetches;
    AgentValue hints = AgentValue::emptyObject();
    hints.set("readOnlyHint", AgentValue::boolean(fetches));
    hints.set("destructiveHint", AgentValue::boolean(false));
    // A step without a start begins from what the window shows, so the same "next" sent twice can
    // move twice. The other tools are expected to be repeatable.
    hints.set("idempotentHint", AgentValue::boolean(tool != AgentTool::navigateStep));
    hints.set("openWorldHint", AgentValue::boolean(false));
    EXPECT_EQ(toJSON(*toolRecord(tool).find("annotations"), kClientStyle),
              toJSON(hints, kClientStyle))
        << wireName(tool);
  }
  EXPECT_EQ(readOnly, 10);
  // The loop derives its expectation from the wire name; this one is stated outright for a single
  // tool.
  EXPECT_EQ(*toolRecord(AgentTool::navigateState).find("annotations")->find("readOnlyHint"),
            AgentValue::boolean(false));
}

TEST(SchemasTest, ToolListIsBuiltOnceInToolOrder) {
  // Held by reference, not copied, so that its address can be compared at the end.
  const std::vector<AgentValue>& list = toolList();
  const std::vector<AgentValue> pinned = pinnedToolRecords();
  ASSERT_EQ(list.size(), allTools().size());
  ASSERT_EQ(list.size(), pinned.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(*list[i].find("name"), AgentValue(wireName(allTools()[i])));
    EXPECT_EQ(toJSON(list[i], kClientStyle), toJSON(pinned[i], kClientStyle));
  }
  // The same address shows that a second call gives the same vector and does not build another.
  EXPECT_EQ(&toolList(), &list);
}

}  // namespace
}  // namespace pallax
