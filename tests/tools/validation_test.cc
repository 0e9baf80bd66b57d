/*
 * Feeds JSON arguments through makeAgentInput and checks either the exact refusal or the exact
 * record. Refusals are tables of group, arguments and message; together they fix the order of the
 * checks, which is undeclared keys, then field values, then missing fields, then combinations.
 * Accepted arguments are compared through the record's JSON form and again as a record read from
 * that form. Hand-built records, deep nesting and random arguments cover what the tables do not. A
 * new check placed earlier or later can change which message a case gets.
 */
#include "tools/validation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/wire_values.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

using G = AgentToolGroup;
using Input = AgentInput;
using Filter = AgentInput::DashboardFilter;

// Arguments that do not parse, or are not an object, come back with the code "test" instead of
// "invalid_arguments". A mistake in a case's own JSON therefore fails the test and cannot pass for
// a refusal by the validation.
Outcome<AgentInput> validate(AgentToolGroup group, std::string_view arguments) {
  auto value = readJSON(arguments);
  if (!value.ok() || !value->asObject()) return AgentFailure{"test", "not a JSON object"};
  return makeAgentInput(*value->asObject(), group);
}

// The views point at string literals, which outlive the test parameters; text built at run time
// would have to be kept alive elsewhere.
struct Refusal {
  AgentToolGroup group;
  std::string_view arguments;
  std::string_view message;
};

constexpr std::string_view kDeckName =
    "shownDeck is an object with name (text, or null for the deck with no name).";
constexpr std::string_view kDeckChange =
    "deck is an object with name (text, or null for the deck with no name) and state (open or "
    "closed).";
// Given when the filter is not an object or has a key besides these three. A wrong value inside a
// part gets that part's own message instead.
constexpr std::string_view kFilter =
    "dashboardFilter is an object with optional deck, event and period.";
// Used when the value is neither the text all nor an object, such as "ALL", null or an array.
constexpr std::string_view kFilterDeck =
    "dashboardFilter.deck is all or an object with name (text, or null for the deck with no "
    "name).";
// Used once the value is an object but its name is missing or of the wrong type: {} and {"name":
// 1} get this one, "ALL" the one above.
constexpr std::string_view kFilterDeckObject =
    "dashboardFilter.deck is an object with name (text, or null for the deck with no name).";
constexpr std::string_view kFilterEvent =
    "dashboardFilter.event is all or text with one character or more.";
// Null is allowed and ends up the same as leaving the field out.
constexpr std::string_view kEnding =
    "ending is null or one of life, emptyLibrary, concession, timeout, poison, cardEffect, "
    "unknown, draw, unfinished.";
constexpr std::string_view kLimit = "limit is an integer of 1 or more.";
// The two ways to name a card exclude each other: grpID with even one of the other fields is
// refused, and so are three of the four without grpID.
constexpr std::string_view kCard =
    "Supply grpID alone, or matchID, gameID, turnID and instanceID together.";
// The start must fit the entity exactly. A game with matchID alone lacks gameID, and a match with
// gameID has one too many; leaving out the whole start is fine.
constexpr std::string_view kStep =
    "The start of a match is matchID; of a game, matchID and gameID; of a turn, matchID, gameID "
    "and turnID. Absent: what the window shows.";
constexpr std::string_view kView =
    "Supply screen, dashboardFilter, shownDeck, autoplay, autoplaySpeed, historySidebar, "
    "turnList, deck or cardInspector.";

// Adds nothing to the fixture; the class exists so that the parameter tables below can be attached
// to one test.
class RefusalTest : public testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, RefusesWithTheMessageOfTheFirstProblem) {
  const Refusal& refusal = GetParam();
  auto input = validate(refusal.group, refusal.arguments);
  // Has to stop the test, since error() is read on the next lines and exists just for a failed
  // outcome.
  ASSERT_FALSE(input.ok()) << refusal.arguments;
  EXPECT_EQ(input.error().code, "invalid_arguments");
  EXPECT_EQ(input.error().message, refusal.message) << refusal.arguments;
}

INSTANTIATE_TEST_SUITE_P(
    UndeclaredKeys, RefusalTest,
    testing::Values(
        Refusal{G::state, R"({"x": 1})", "This tool takes no arguments."},
        Refusal{G::setup, R"({"matchID": null})", "This tool takes no arguments."},
        // Undeclared keys are found before any value is read, and the one that sorts first is
        // named.
        Refusal{G::match, R"({"matchID": "", "gameID": 1})",
                "This tool takes no argument gameID. Its arguments are matchID."},
        Refusal{G::match, R"({"zeta": 1, "alpha": 2})",
                "This tool takes no argument alpha. Its arguments are matchID."},
        Refusal{G::match, R"({"alpha": 2, "zeta": 1})",
                "This tool takes no argument alpha. Its arguments are matchID."},
        Refusal{G::match, R"({"MatchID": "m", "matchID": "m"})",
                "This tool takes no argument MatchID. Its arguments are matchID."},
        // By scalar value U+FFFF comes before U+1F600, whose UTF-16 form would sort first.
        Refusal{G::match, R"({"\ud83d\ude00": 1, "\uffff": 2})",
                "This tool takes no argument \uffff. Its arguments are matchID."},
        Refusal{G::matches, R"({"limit": 0, " query": ""})",
                "This tool takes no argument  query. Its arguments are query, result, ending, "
                "cursor, limit."}));

// The gameID of 0 comes without the matchID that a game requires, yet the message is about gameID:
// wrong values are reported before missing fields. 9223372036854775808 is 2^63, one more than a
// signed 64-bit integer holds. Numbers in text, booleans and fractions are not converted.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusalTest,
    testing::Values(
        Refusal{G::game, R"({"gameID": 0})", "gameID is an integer of 1 or more."},
        Refusal{G::matches, R"({"query": 5})", "query is text."},
        Refusal{G::matches, R"({"query": null})", "query is text."},
        Refusal{G::cards, R"({"query": ""})", "query is text with one character or more."},
        Refusal{G::match, R"({"matchID": ["m"]})", "matchID is text with one character or more."},
        Refusal{G::matches, R"({"limit": null})", kLimit},
        Refusal{G::matches, R"({"limit": -1})", kLimit},
        Refusal{G::matches, R"({"limit": 1.5})", kLimit},
        Refusal{G::matches, R"({"limit": "5"})", kLimit},
        Refusal{G::matches, R"({"limit": true})", kLimit},
        Refusal{G::matches, R"({"limit": 9223372036854775808})", kLimit},
        Refusal{G::matches, R"({"ending": "Life"})", kEnding},
        Refusal{G::matches, R"({"ending": 0})", kEnding},
        Refusal{G::matches, R"({"result": "WON"})", "result is one of all, won, lost."},
        // Fields are read in table order: result before cursor before limit.
        Refusal{G::matches, R"({"limit": 0, "result": "x", "cursor": ""})",
                "result is one of all, won, lost."},
        Refusal{G::matches, R"({"limit": 0, "cursor": ""})",
                "cursor is text with one character or more."},
        Refusal{G::view, R"({"cardInspector": "open"})", "cardInspector is one of closed."},
        Refusal{G::view, R"({"autoplaySpeed": null})",
                "autoplaySpeed is one of slow, normal, fast."},
        Refusal{G::step, R"({"entity": "deck"})", "entity is one of match, game, turn."},
        Refusal{G::step, R"({"entity": "match", "direction": "up"})",
                "direction is one of first, previous, next, last."}));

// One message covers every fault in a deck object: a missing name, a name of the wrong type, a key
// too many, or null in place of the object. shownDeck refuses state, which belongs to deck alone,
// and a null name counts as present where an absent one does not.
INSTANTIATE_TEST_SUITE_P(
    Decks, RefusalTest,
    testing::Values(Refusal{G::view, R"({"shownDeck": {}})", kDeckName},
                    Refusal{G::view, R"({"shownDeck": null})", kDeckName},
                    Refusal{G::view, R"({"shownDeck": {"name": 1}})", kDeckName},
                    Refusal{G::view, R"({"shownDeck": {"name": "a", "state": "open"}})", kDeckName},
                    Refusal{G::view, R"({"deck": {"name": null, "state": "open", "x": 1}})",
                            kDeckChange},
                    Refusal{G::view, R"({"deck": {"name": null}})", kDeckChange},
                    Refusal{G::view, R"({"deck": {"state": "open"}})", kDeckChange},
                    Refusal{G::view, R"({"deck": {"name": null, "state": "Open"}})", kDeckChange},
                    Refusal{G::view, R"({"deck": {"name": 7, "state": "open"}})", kDeckChange},
                    Refusal{G::view, R"({"deck": null})", kDeckChange}));

// Inside the filter the order is undeclared keys, then deck, event and period, whatever order the
// client sent. With deck "ALL" and a key x the whole filter is refused; with event "" and deck
// "ALL" the deck is named; with a wrong period and an empty event the event is named.
INSTANTIATE_TEST_SUITE_P(
    DashboardFilter, RefusalTest,
    testing::Values(
        Refusal{G::view, R"({"dashboardFilter": null})", kFilter},
        Refusal{G::view, R"({"dashboardFilter": "all"})", kFilter},
        Refusal{G::view, R"({"dashboardFilter": {"deck": "ALL", "x": 1}})", kFilter},
        Refusal{G::view, R"({"dashboardFilter": {"deck": "ALL"}})", kFilterDeck},
        Refusal{G::view, R"({"dashboardFilter": {"deck": null}})", kFilterDeck},
        Refusal{G::view, R"({"dashboardFilter": {"deck": ["all"]}})", kFilterDeck},
        Refusal{G::view, R"({"dashboardFilter": {"deck": {"name": 1}}})", kFilterDeckObject},
        Refusal{G::view, R"({"dashboardFilter": {"deck": {}}})", kFilterDeckObject},
        Refusal{G::view, R"({"dashboardFilter": {"event": ""}})", kFilterEvent},
        Refusal{G::view, R"({"dashboardFilter": {"event": null}})", kFilterEvent},
        Refusal{G::view, R"({"dashboardFilter": {"event": "", "deck": "ALL"}})", kFilterDeck},
        Refusal{G::view, R"({"dashboardFilter": {"period": "Last7Days", "event": ""}})",
                kFilterEvent},
        Refusal{G::view, R"({"dashboardFilter": {"period": "last7Days "}})",
                "dashboardFilter.period is one of all, today, last7Days, last30Days."}));

// Just the first missing field is named, in the order of the schema's required list: a turn with
// gameID and matchID is asked for turnID.
INSTANTIATE_TEST_SUITE_P(
    RequiredFields, RefusalTest,
    testing::Values(Refusal{G::game, "{}", "Supply matchID."},
                    Refusal{G::game, R"({"matchID": "m"})", "Supply gameID."},
                    Refusal{G::turn, R"({"gameID": 1, "matchID": "m"})", "Supply turnID."},
                    Refusal{G::cards, "{}", "Supply query."},
                    Refusal{G::step, R"({"direction": "next"})", "Supply entity."}));

// The fields here are well formed and the required ones present, so these cases get as far as the
// combination check. Neither {} for a card nor {} for a view misses a required field; they fail
// because nothing at all was chosen.
INSTANTIATE_TEST_SUITE_P(
    Combinations, RefusalTest,
    testing::Values(
        Refusal{G::card, "{}", kCard}, Refusal{G::card, R"({"grpID": 1, "matchID": "m"})", kCard},
        Refusal{G::card, R"({"grpID": 1, "instanceID": 2})", kCard},
        Refusal{G::card, R"({"matchID": "m", "gameID": 1, "turnID": 1})", kCard},
        Refusal{G::step, R"({"entity": "game", "direction": "next", "matchID": "m"})", kStep},
        Refusal{G::step, R"({"entity": "match", "direction": "next", "matchID": "m", "gameID": 1})",
                kStep},
        Refusal{G::step, R"({"entity": "turn", "direction": "next", "gameID": 1, "turnID": 1})",
                kStep},
        Refusal{G::step, R"({"entity": "turn", "direction": "next", "turnID": 1})", kStep},
        Refusal{G::view, R"({"screen": "deck", "shownDeck": {"name": null}})",
                "Supply screen or shownDeck, not both."},
        Refusal{G::view, "{}", kView}));

struct Acceptance {
  AgentToolGroup group;
  std::string_view arguments;
  std::string_view json;  ///< the JSON form of the record it yields
};

class AcceptanceTest : public testing::TestWithParam<Acceptance> {};

// The record is pinned by its JSON form both ways: written, and read back to the same record.
TEST_P(AcceptanceTest, GivesExactlyTheFieldsThatWereSent) {
  const Acceptance& accepted = GetParam();
  auto input = validate(accepted.group, accepted.arguments);
  // The streamed part of the assertion is evaluated just when it fails, so error() is not called
  // on a good outcome.
  ASSERT_TRUE(input.ok()) << accepted.arguments << ": " << input.error().message;
  auto form = readJSON(accepted.json);
  ASSERT_TRUE(form.ok()) << accepted.json;
  // Parsed values are compared, so line breaks and spaces in the expected text do not count.
  EXPECT_EQ(inputForm(*input), *form) << toJSON(inputForm(*input), kClientStyle);
  auto expected = readAgentInput(*form);
  ASSERT_TRUE(expected.ok()) << accepted.json;
  // A field that validation filled in but the writer left out would not show in the JSON form;
  // comparing the records finds it.
  EXPECT_EQ(*input, *expected) << accepted.arguments;
}

// A null ending leaves no trace in the record, but an empty query is kept as sent.
// 9223372036854775807 is the largest signed 64-bit integer and must come through unrounded, which
// a double could not do. The order in which the arguments arrive does not matter.
INSTANTIATE_TEST_SUITE_P(
    AllGroups, AcceptanceTest,
    testing::Values(
        Acceptance{G::state, "{}", "{}"}, Acceptance{G::setup, "{}", "{}"},
        Acceptance{G::matches, "{}", "{}"}, Acceptance{G::matches, R"({"ending": null})", "{}"},
        Acceptance{G::matches, R"({"query": ""})", R"({"query": ""})"},
        Acceptance{G::matches,
                   R"({"limit": 1, "result": "won", "ending": "unfinished", "cursor": "c"})",
                   R"({"result": "won", "ending": "unfinished", "cursor": "c", "limit": 1})"},
        Acceptance{G::game, R"({"matchID": "m", "gameID": 9223372036854775807})",
                   R"({"matchID": "m", "gameID": 9223372036854775807})"},
        Acceptance{G::turn, R"({"matchID": "m/1", "gameID": 1, "turnID": 7})",
                   R"({"matchID": "m/1", "gameID": 1, "turnID": 7})"},
        Acceptance{G::card, R"({"grpID": 5})", R"({"grpID": 5})"},
        Acceptance{G::card, R"({"instanceID": 4, "turnID": 3, "gameID": 2, "matchID": "m"})",
                   R"({"matchID": "m", "gameID": 2, "turnID": 3, "instanceID": 4})"},
        Acceptance{G::cards, R"({"query": "bolt", "limit": 3})",
                   R"({"query": "bolt", "limit": 3})"}));

// Either no start at all or the full start of the entity: matchID for a match, and matchID, gameID
// and turnID for a turn.
INSTANTIATE_TEST_SUITE_P(
    Step, AcceptanceTest,
    testing::Values(
        Acceptance{G::step, R"({"entity": "game", "direction": "next"})",
                   R"({"entity": "game", "direction": "next"})"},
        Acceptance{G::step, R"({"entity": "match", "direction": "first", "matchID": "m"})",
                   R"({"matchID": "m", "entity": "match", "direction": "first"})"},
        Acceptance{G::step,
                   R"({"entity": "turn", "direction": "last", "matchID": "m", "gameID": 1,
                   "turnID": 2})",
                   R"({"matchID": "m", "gameID": 1, "turnID": 2, "entity": "turn",
                   "direction": "last"})"}));

// A null name disappears from the form, while an empty name stays. In the filter the text all
// becomes {"all": {}}, a deck with no name {"deck": {}}, and a deck that is really called all
// {"deck": {"_0": "all"}}, so the three cannot be confused. An empty dashboardFilter counts as a
// supplied field, although {} alone is refused for this group.
INSTANTIATE_TEST_SUITE_P(
    View, AcceptanceTest,
    testing::Values(
        Acceptance{G::view, R"({"deck": {"name": null, "state": "open"}})",
                   R"({"deck": {"state": "open"}})"},
        Acceptance{G::view, R"({"deck": {"state": "closed", "name": "Mono Red"}})",
                   R"({"deck": {"name": "Mono Red", "state": "closed"}})"},
        Acceptance{G::view, R"({"shownDeck": {"name": ""}})", R"({"shownDeck": {"name": ""}})"},
        Acceptance{G::view, R"({"shownDeck": {"name": null}})", R"({"shownDeck": {}})"},
        Acceptance{G::view, R"({"dashboardFilter": {}})", R"({"dashboardFilter": {}})"},
        Acceptance{G::view,
                   R"({"dashboardFilter": {"deck": "all", "event": "E", "period": "last7Days"}})",
                   R"({"dashboardFilter": {"deck": {"all": {}}, "event": {"event": {"_0": "E"}},
                                       "period": "last7Days"}})"},
        Acceptance{G::view, R"({"dashboardFilter": {"deck": {"name": null}, "event": "all"}})",
                   R"({"dashboardFilter": {"deck": {"deck": {}}, "event": {"all": {}}}})"},
        Acceptance{G::view, R"({"dashboardFilter": {"deck": {"name": "all"}}})",
                   R"({"dashboardFilter": {"deck": {"deck": {"_0": "all"}}}})"},
        Acceptance{G::view, R"({"screen": "deck", "autoplay": "paused"})",
                   R"({"screen": "deck", "autoplay": "paused"})"},
        Acceptance{G::view,
                   R"({"historySidebar": "hidden", "turnList": "shown", "autoplaySpeed": "fast",
                   "cardInspector": "closed"})",
                   R"({"historySidebar": "hidden", "turnList": "shown", "cardInspector": "closed",
                   "autoplaySpeed": "fast"})"}));

// The cases where a wrong record would still look plausible: an absent name against an empty
// one, and each choice of the dashboard filter's parts.
TEST(ValidationTest, FillsNestedRecordsExactly) {
  auto view = validate(G::view, R"({"deck": {"name": null, "state": "closed"},
                                    "dashboardFilter": {"deck": {"name": ""}, "event": "all"}})");
  ASSERT_TRUE(view.ok()) << view.error().message;
  // Built by hand and not from JSON, so a mistake shared by the writer and the reader of the form
  // cannot hide here.
  AgentInput expected;
  expected.deck = Input::DeckChange{std::nullopt, Input::Fold::closed};
  // DeckName{""} is a deck whose name is empty, unlike the absent name in the deck change above.
  // The last part is the period, which was not sent and stays unset.
  expected.dashboardFilter = Filter{Input::DeckName{""}, Filter::AllEvents{}, std::nullopt};
  EXPECT_EQ(*view, expected);

  auto matches = validate(G::matches, R"({"query": "", "ending": "draw", "limit": 50})");
  ASSERT_TRUE(matches.ok());
  // Starts afresh; otherwise the deck and the filter of the view case would remain and the
  // comparison would fail.
  expected = AgentInput();
  expected.query = "";
  expected.ending = "draw";
  expected.limit = 50;
  EXPECT_EQ(*matches, expected);
}

TEST(CheckCombinationTest, OtherGroupsAcceptAnything) {
  // Calls the combination check directly with fields that no single group declares together, which
  // the check for undeclared keys would otherwise refuse first. grpID beside matchID breaks the
  // card rule, so the last expectation shows that the record is one that can be refused.
  AgentInput everything;
  everything.query = "q";
  everything.matchID = "m";
  everything.grpID = 1;
  for (AgentToolGroup group :
       {G::matches, G::match, G::game, G::turn, G::cards, G::state, G::setup}) {
    EXPECT_EQ(checkCombination(everything, group), std::nullopt);
  }
  EXPECT_NE(checkCombination(everything, G::card), std::nullopt);
}

// Nesting is read to a fixed depth only; whatever lies deeper is one wrong value, which
// validation refuses with its field's message (the JSON reader takes nesting this deep).
TEST(ValidationTest, DeepValuesAreRefusedNotFollowed) {
  // A balanced array nested 500 levels deep, so it is valid JSON and the refusal comes from
  // validation rather than from the reader.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  // The % marks where the deep value goes, so these arguments are not JSON until it has been
  // replaced.
  const Refusal kCases[] = {
      {G::view, R"({"dashboardFilter": {"deck": %}})", kFilterDeck},
      {G::view, R"({"shownDeck": {"name": %}})", kDeckName},
      {G::matches, R"({"limit": %})", kLimit},
  };
  for (const Refusal& refusal : kCases) {
    std::string arguments(refusal.arguments);
    // Needs a % in the text: without one, find gives npos and replace throws.
    arguments.replace(arguments.find('%'), 1, deep);
    auto input = validate(refusal.group, arguments);
    ASSERT_FALSE(input.ok()) << refusal.arguments;
    EXPECT_EQ(input.error().code, "invalid_arguments") << refusal.arguments;
    EXPECT_EQ(input.error().message, refusal.message) << refusal.arguments;
  }
}

// Builds a random JSON value by recursion. Nested values get depth - 1, and at depth 0 the draw
// leaves out arrays and objects, so the recursion ends.
AgentValue randomValue(std::mt19937& random, int depth) {
  // Mostly real argument names and the names inside nested objects, so that random objects often
  // reach the reading of values. "all" and "_0" come from the JSON form of the record, which
  // clients do not send; "x" and the empty name are declared nowhere.
  static const std::string_view kKeys[] = {"query",
                                           "result",
                                           "ending",
                                           "cursor",
                                           "limit",
                                           "matchID",
                                           "gameID",
                                           "turnID",
                                           "instanceID",
                                           "grpID",
                                           "entity",
                                           "direction",
                                           "screen",
                                           "dashboardFilter",
                                           "shownDeck",
                                           "autoplay",
                                           "autoplaySpeed",
                                           "historySidebar",
                                           "turnList",
                                           "deck",
                                           "cardInspector",
                                           "name",
                                           "state",
                                           "event",
                                           "period",
                                           "all",
                                           "_0",
                                           "x",
                                           ""};
  // Words that are right for some fields and wrong for others, with an empty text and a wrongly
  // capitalised ALL among them.
  static const std::string_view kTexts[] = {"all",  "open", "closed", "match", "turn", "next",
                                            "life", "deck", "shown",  "",      "m",    "ALL"};
  // Above depth 0 there are eight kinds, each equally likely; text has two of them, 4 and 5, and
  // so comes up in a quarter of the draws.
  const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 7 : 5)(random);
  switch (kind) {
    case 0:
      return AgentValue();
    case 1:
      return AgentValue::boolean(random() % 2);
    case 2:
      // Lies on both sides of the lower bound of 1: -2, -1 and 0 are refused as a limit or an ID,
      // and 1, 2 and 3 are accepted.
      return AgentValue::integer(std::uniform_int_distribution<std::int64_t>(-2, 3)(random));
    case 3:
      return AgentValue::number(1.5);
    case 4:
    case 5:
      return AgentValue(kTexts[random() % std::size(kTexts)]);
    case 6: {
      AgentValue::Array elements;
      for (int n = random() % 3; n > 0; --n) elements.push_back(randomValue(random, depth - 1));
      return elements;
    }
    default: {
      AgentValue object = AgentValue::emptyObject();
      // Makes up to three draws; an empty object is a useful result, since some groups accept {}.
      for (int n = random() % 4; n > 0; --n) {
        object.set(std::string(kKeys[random() % std::size(kKeys)]), randomValue(random, depth - 1));
      }
      return object;
    }
  }
}

// Whatever the arguments, validation ends with a refusal or with a record whose JSON form
// reads back to the same record.
TEST(ValidationTest, RandomArgumentsAreRefusedOrRoundTrip) {
  // The seed is fixed, so a failure comes back when the same build runs again.
  std::mt19937 random(20261217);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    AgentValue arguments = randomValue(random, 4);
    // Just one kind in eight is an object, so about 375 of the 3000 rounds go on to the groups.
    if (!arguments.asObject()) continue;
    // Walks the groups by number, which needs the enum to run from 0 without gaps and setup to be
    // its last value.
    for (int g = 0; g <= static_cast<int>(G::setup); ++g) {
      auto input = makeAgentInput(*arguments.asObject(), static_cast<G>(g));
      if (!input.ok()) {
        EXPECT_EQ(input.error().code, "invalid_arguments");
        continue;
      }
      ++accepted;
      auto readBack = readAgentInput(inputForm(*input));
      // Stops the test on a failed read, because the next line dereferences the outcome.
      ASSERT_TRUE(readBack.ok()) << toJSON(arguments, kClientStyle);
      EXPECT_EQ(*readBack, *input) << toJSON(arguments, kClientStyle);
    }
  }
  // Guards against a run in which nothing was accepted and the round trip was never tried. An
  // empty object is enough for an acceptance, since matches, state and setup take {}.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace pallax
