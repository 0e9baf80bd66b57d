// The application's answers, on the sample history, in-process: facts of every tool, pages
// and cursors, steps at the ends, the window that the navigate_ tools change, and what the
// answers show taken back by the tools' arguments.
#include "standin/answers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "standin/history.h"
#include "tools/validation.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/tool_arguments.h"

namespace pallax {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay outside the
// unnamed namespace that starts below. With it, a failed EXPECT_EQ on two values prints both as
// JSON.
void PrintTo(const AgentValue& value, std::ostream* out) { *out << toJSON(value, kClientStyle); }

namespace {

using Object = AgentValue::Object;

/// 2026-12-17T12:00:00Z: the sample's "today" matches lie before it.
constexpr std::int64_t kNow = 1797508800;

// The function-local static loads the file once per process, on first use, and hands out a const
// reference to the same object afterwards. A test that wants another "now" has to load its own
// history, because this one is fixed to kNow.
const History& sampleHistory() {
  static const History history = [] {
    auto loaded = History::load(PALLAX_STANDIN_HISTORY, kNow);
    // ADD_FAILURE is used because ASSERT_ macros return without a value, which a lambda with a
    // result cannot do. It marks the test that first triggers the load; the next line then
    // supplies an empty history so the reference stays valid, and later tests fail on their own
    // expectations.
    if (!loaded) ADD_FAILURE() << loaded.error().message;
    return loaded ? std::move(*loaded) : *History::parse(R"({"cards":[],"matches":[]})", kNow);
  }();
  return history;
}

/// The member at a dotted path ("data.matches.0.matchID"); null when there is none.
AgentValue at(const AgentValue& value, std::string_view path) {
  // The walk goes by pointer into `value`, so nothing is copied until the return. A step that
  // finds nothing leaves null here, which ends the loop with part of the path unread; an empty
  // path skips the loop and returns the whole value.
  const AgentValue* current = &value;
  while (current && !path.empty()) {
    std::size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    // On the last step there is no dot: substr(0, npos) above has already taken the whole
    // remainder, and the path becomes empty to end the loop. For "matches.0.matchID" the steps are
    // "matches", "0" and "matchID".
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (const auto* array = current->asArray()) {
      // Inside an array the step has to be a decimal index. std::stoul throws on a name such as
      // "matchID", so a path that forgets the index ends the test with an exception, whereas an
      // index past the end only gives null.
      std::size_t index = std::stoul(std::string(step));
      current = index < array->size() ? &(*array)[index] : nullptr;
    } else {
      current = current->find(step);
    }
  }
  // A missing member and a member that is null both come back as a null value. A test that expects
  // null therefore cannot tell the two apart.
  return current ? *current : AgentValue();
}

/// The text at a path; empty when there is none.
std::string text(const AgentValue& value, std::string_view path) {
  // `at` returns by value, so the copy is kept in a local for as long as the string inside it is
  // read. A member of another type counts as no text and gives "" too.
  AgentValue member = at(value, path);
  return member.asString() ? *member.asString() : std::string();
}

/// The elements of the array at a path. The test fails when there is no such array or it is
/// empty: a loop over the elements would then check nothing, as after a member's renaming.
AgentValue::Array items(const AgentValue& value, std::string_view path) {
  AgentValue member = at(value, path);
  if (!member.asArray() || member.asArray()->empty()) {
    ADD_FAILURE() << "no elements at " << path;
    return {};
  }
  return std::move(*member.asArray());
}

// A value that is not an array counts as 0, so a check such as EXPECT_GT(sizeOf(...), 0u) fails
// cleanly on a missing member where a direct call on asArray() would dereference null.
std::size_t sizeOf(const AgentValue& value) {
  return value.asArray() ? value.asArray()->size() : 0;
}

// GoogleTest builds a new fixture for each test, so each one starts with a fresh Answers and the
// window that navigation changes never carries over from one test to the next. Within a test it
// does carry over, and several tests rely on that order.
class AnswersTest : public ::testing::Test {
 protected:
  // Reads the input with readAgentInput and passes no turn address, so the argument checks that
  // `sent` applies through makeAgentInput are not run here. Input that does not parse marks the
  // test as failed and goes on with empty arguments, which keeps the dereferences valid.
  Outcome<AgentValue> call(AgentTool tool, std::string_view input = "{}") {
    auto json = readJSON(input);
    EXPECT_TRUE(json.ok()) << input;
    auto record = readAgentInput(json ? *json : AgentValue::emptyObject());
    EXPECT_TRUE(record.ok()) << input;
    return answers_.answer(ToolCall{tool, record ? *record : AgentInput{}, std::nullopt});
  }
  // The address travels in the third field of ToolCall and the input stays empty, so a tool called
  // this way can learn the turn from the address alone.
  Outcome<AgentValue> callTurn(AgentTool tool, std::string matchID, std::int64_t game,
                               std::int64_t turn) {
    return answers_.answer(ToolCall{tool, {}, AgentTurnAddress{std::move(matchID), game, turn}});
  }
  /// The "data" of a call that must succeed.
  AgentValue data(AgentTool tool, std::string_view input = "{}") {
    // A successful answer is an envelope, and only its "data" member is passed on. After a failure
    // the caller gets null, so its later lookups find nothing and report mismatches; it must not
    // dereference asArray() or asInteger() on the result without accepting a crash in that case.
    auto value = call(tool, input);
    EXPECT_TRUE(value.ok()) << wireName(tool) << " " << input << ": "
                            << (value ? "" : value.error().message);
    return value ? at(*value, "data") : AgentValue();
  }
  /// The code of a call that must fail.
  std::string failure(AgentTool tool, std::string_view input) {
    // An unexpected success gives "", which also differs from any error code the caller compares
    // with, so the output shows both the call and the code that was wanted.
    auto value = call(tool, input);
    EXPECT_FALSE(value.ok()) << wireName(tool) << " " << input;
    return value ? "" : value.error().code;
  }
  AgentValue state() { return data(AgentTool::fetchState); }

  /// The "data" of a call that must succeed, with arguments in the client's form, checked as
  /// the command checks them.
  AgentValue sent(AgentTool tool, const Object& arguments) {
    // makeAgentInput gets the tool's group because it judges the arguments for that group. This is
    // the path that proves a value shown in an answer is accepted as an argument, which `call`
    // does not prove.
    auto input = makeAgentInput(arguments, groupOf(tool));
    std::optional<AgentTurnAddress> turn;
    // The three dereferences hold only while makeAgentInput refuses arguments that lack one of
    // these members for a tool that takes a turn address.
    if (input && takesTurnAddress(tool)) turn = {*input->matchID, *input->gameID, *input->turnID};
    // Refused arguments are turned into a failed answer, so one expectation below reports a
    // refusal and a failing tool alike, with the message of whichever occurred.
    auto value =
        input ? answers_.answer(ToolCall{tool, *input, turn}) : Outcome<AgentValue>(input.error());
    EXPECT_TRUE(value.ok()) << wireName(tool) << " " << toJSON(AgentValue(arguments), kClientStyle)
                            << ": " << (value ? "" : value.error().message);
    return value ? at(*value, "data") : AgentValue();
  }

  // Has to be declared before answers_: members are initialized in declaration order, and the
  // initializer of answers_ uses this reference.
  const History& history_ = sampleHistory();
  // The clock is a constant, so periods such as "today" count the same matches on any day the
  // tests run. The application path is the one that the expected commandPath and the setup
  // examples are built on.
  Answers answers_{history_, "/Applications/Pallax.app", [] { return kNow; }};
};

// The Izzet Tempo match of today, first in the sidebar; the Golgari match of today has three
// games, the second and first of them with a gap at turn 9.
constexpr std::string_view kIzzet = "CF173BD3-E2F3-4664-A4AE-91AF4F489869";
constexpr std::string_view kGolgari = "F49F44BB-1893-499B-A067-9572738C81FE";

// `more` is spliced in before the closing brace and so has to begin with a comma: the ID "M" with
// `,"gameID":1` gives {"matchID":"M","gameID":1}. Nothing is escaped, so neither part may contain
// characters that would break the JSON.
std::string matchInput(std::string_view id, std::string_view more = "") {
  return "{\"matchID\":\"" + std::string(id) + "\"" + std::string(more) + "}";
}

// Guards the variety that the other tests draw on: a card with two parts, a deck without a name,
// several endings, events and decks. If the sample file is edited and this test fails, look here
// first before the failures in the tests below.
TEST(SampleHistoryTest, IsCoherent) {
  const History& history = sampleHistory();
  ASSERT_EQ(history.matches().size(), 12u);
  std::set<std::string> endings, events;
  // The elements are optional so that matches whose deck has no name count as one entry of their
  // own, looked up as std::nullopt below.
  std::set<std::optional<std::string>> decks;
  bool twoParts = false;
  for (const Card& card : history.cards()) twoParts |= card.parts.size() == 2;
  for (const Match& match : history.matches()) {
    endings.insert(std::string(match.ending()));
    events.insert(match.event);
    decks.insert(match.deckName);
    // A best-of-one match must have exactly one game. Any longer match needs at least two, since
    // fewer could not decide it.
    EXPECT_TRUE(match.bestOf == 1 ? match.games.size() == 1 : match.games.size() >= 2);
    // Each grpID used by a deck, and by a board further down, must resolve to a card of the same
    // file.
    for (const DeckEntry& entry : match.deck) EXPECT_NE(history.card(entry.grpID), nullptr);
    for (const Game& game : match.games) {
      ASSERT_FALSE(game.turns.empty());
      for (const Turn& turn : game.turns) {
        for (const CardObject& object : turn.board) {
          EXPECT_NE(history.card(object.grpID), nullptr) << object.grpID;
        }
      }
    }
  }
  EXPECT_TRUE(twoParts);
  EXPECT_GE(endings.size(), 6u);
  EXPECT_GE(events.size(), 3u);
  EXPECT_TRUE(decks.count(std::nullopt));
  EXPECT_GE(decks.size(), 4u);
}

TEST(SampleHistoryTest, AgesBecomeDatesBeforeNow) {
  // At 00:10, a match stored for 09:12 today moves back into the few minutes before now.
  const std::int64_t earlyNow = kNow - 12 * 3600 + 600;
  // Loaded afresh because the shared history has its dates worked out from kNow. Here kNow is
  // 12:00, less twelve hours is 00:00, plus 600 seconds is 00:10 of the same day.
  auto history = History::load(PALLAX_STANDIN_HISTORY, earlyNow);
  ASSERT_TRUE(history.ok());
  for (const Match& match : history->matches()) EXPECT_LE(match.startedAt, earlyNow);
  // The loop above gives the upper bound and this the lower one: the match must still fall on the
  // current day, not slip back to yesterday when its stored time of day has not come yet.
  EXPECT_EQ(history->match(kIzzet)->startedAt >= utcDayStart(earlyNow), true);
  EXPECT_EQ(isoDate(kNow), "2026-12-17T12:00:00Z");
}

TEST(SampleHistoryTest, RefusesABrokenFile) {
  EXPECT_EQ(History::parse("{", kNow).error().code, "invalid_history");
  // This text is valid JSON and the match has an ID, so the refusal comes from reading the match's
  // members, unlike the truncated "{" above.
  auto missing = History::parse(R"({"cards":[],"matches":[{"matchID":"M"}]})", kNow);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "The match history has a wrong or missing age.");
  EXPECT_EQ(History::load("/nonexistent/history.json", kNow).error().code, "invalid_history");
}

TEST_F(AnswersTest, FetchToolsAnswerFromTheHistory) {
  // Each row looks up one path in one answer. Some rows state rules: "IZZET" finds three matches,
  // so case is ignored, while "vesperlin" finds none, so the space in a name counts. Asking for
  // grpID 71029 answers with 70052, one card with two printings. In the first Golgari game turns.8
  // is turn 10, because turn 9 is not in the log.
  struct Fact {
    AgentTool tool;
    std::string input;
    std::string path;
    AgentValue expected;
  };
  const Fact facts[] = {
      {AgentTool::fetchMatches, "{}", "total", AgentValue::integer(12)},
      {AgentTool::fetchMatches, "{}", "matches.0.matchID", kIzzet},
      {AgentTool::fetchMatches, "{}", "matches.1.deck.name", "Izzet Tempo"},
      {AgentTool::fetchMatches, R"({"query":"IZZET"})", "total", AgentValue::integer(3)},
      {AgentTool::fetchMatches, R"({"query":"vesper lin"})", "matches.0.opponent", "Vesper Lin"},
      {AgentTool::fetchMatches, R"({"query":"vesperlin"})", "total", AgentValue::integer(0)},
      {AgentTool::fetchMatches, R"({"result":"won"})", "total", AgentValue::integer(6)},
      {AgentTool::fetchMatches, R"({"ending":"poison"})", "matches.0.deck.name",
       "Mono-White Aggro"},
      {AgentTool::fetchMatches, R"({"query":"","ending":"concession"})", "matches.0.deck",
       Object{{"name", nullptr}}},
      {AgentTool::fetchMatch, matchInput(kGolgari), "players.opponent.name", "Thorne_77"},
      {AgentTool::fetchMatch, matchInput(kGolgari), "games.1.ending", "concession"},
      {AgentTool::fetchMatch, matchInput(kGolgari), "deck.size", AgentValue::integer(53)},
      {AgentTool::fetchGame, matchInput(kGolgari, R"(,"gameID":1)"), "total",
       AgentValue::integer(10)},
      {AgentTool::fetchGame, matchInput(kGolgari, R"(,"gameID":1)"), "turns.8.turnID",
       AgentValue::integer(10)},
      {AgentTool::fetchGame, matchInput(kGolgari, R"(,"gameID":1)"), "turns.0.life.local",
       AgentValue::integer(20)},
      {AgentTool::fetchCard, R"({"grpID":71029})", "name", "Emberforge Giant"},
      {AgentTool::fetchCard, R"({"grpID":71029})", "grpID", AgentValue::integer(70052)},
      {AgentTool::fetchCard, R"({"grpID":70079})", "parts.1.name", "Frost"},
      {AgentTool::fetchCards, R"({"query":"STAMP"})", "cards.0.name", "Emberforge Giant"},
      {AgentTool::fetchCards, R"({"query":"STAMP"})", "cards.0.printingCount",
       AgentValue::integer(2)},
      {AgentTool::fetchCards, R"({"query":"frost"})", "total", AgentValue::integer(1)},
      {AgentTool::fetchSetup, "{}", "commandPath",
       "/Applications/Pallax.app/Contents/Helpers/pallax-mcp"},
      {AgentTool::fetchSetup, "{}", "examples.toml",
       "[mcp_servers.pallax]\ncommand = \"/Applications/Pallax.app/Contents/Helpers/pallax-mcp\""},
      {AgentTool::fetchState, "{}", "screen", "dashboard"},
      {AgentTool::fetchState, "{}", "dashboard.tab", "dashboard"},
      {AgentTool::fetchState, "{}", "dashboard.numbers.matches", AgentValue::integer(12)},
  };
  for (const Fact& fact : facts) {
    EXPECT_EQ(at(data(fact.tool, fact.input), fact.path), fact.expected)
        << wireName(fact.tool) << " " << fact.input << " " << fact.path;
  }
  // The example is a string that itself holds JSON, so it is parsed a second time and checked by
  // its members, which leaves its spacing free to change.
  auto json = readJSON(text(data(AgentTool::fetchSetup), "examples.json"));
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(at(*json, "mcpServers.pallax.command"),
            AgentValue("/Applications/Pallax.app/Contents/Helpers/pallax-mcp"));
}

TEST_F(AnswersTest, TurnsAndCardsOfATurn) {
  auto turn = callTurn(AgentTool::fetchTurn, std::string(kGolgari), 1, 10);
  ASSERT_TRUE(turn.ok());
  AgentValue value = at(*turn, "data");
  // The turn before this one is missing from the log, and the answer names it here.
  EXPECT_EQ(at(value, "logGaps"), AgentValue(AgentValue::Array{AgentValue::integer(9)}));
  EXPECT_GT(sizeOf(at(value, "board")), 0u);
  EXPECT_GT(sizeOf(at(value, "cardText")), 0u);
  EXPECT_TRUE(text(value, "digest").starts_with("Turn 10, "));

  // A card on the board: its values there, and its game's events that name it.
  AgentValue object = at(value, "board.0");
  // The instance ID comes from the board just fetched, not from a constant, so the test keeps
  // working if the sample's instance numbers change. It needs a board that is not empty, since the
  // integer is dereferenced.
  std::string card =
      matchInput(kGolgari, R"(,"gameID":1,"turnID":10,"instanceID":)" +
                               std::to_string(*at(object, "instanceID").asInteger()));
  AgentValue onBoard = data(AgentTool::fetchCard, card);
  EXPECT_EQ(at(onBoard, "zone"), AgentValue("battlefield"));
  // Compared with what fetch_turn showed, so the two tools have to agree on the same object.
  EXPECT_EQ(at(onBoard, "battlefield.controller"), at(object, "controller"));
  EXPECT_EQ(at(onBoard, "name"), at(object, "name"));
  // Only the presence of the array is required; it may be empty for a card that no event names.
  ASSERT_NE(at(onBoard, "events").asArray(), nullptr);

  EXPECT_EQ(callTurn(AgentTool::fetchTurn, std::string(kGolgari), 1, 9).error().code,
            "unknown_turn");
}

TEST_F(AnswersTest, UnknownItemsFail) {
  const std::pair<AgentTool, std::string> cases[] = {
      {AgentTool::fetchMatch, matchInput("NOPE")},
      {AgentTool::fetchGame, matchInput(kIzzet, R"(,"gameID":2)")},
      {AgentTool::fetchCard, R"({"grpID":1})"},
      {AgentTool::fetchCard, matchInput(kIzzet, R"(,"gameID":1,"turnID":2,"instanceID":1)")},
      {AgentTool::fetchCard, matchInput(kIzzet, R"(,"grpID":70052)")},
      {AgentTool::navigateView, R"({"shownDeck":{"name":"Nope"}})"},
      {AgentTool::navigateView, R"({"dashboardFilter":{"event":{"event":{"_0":"Nope"}}}})"},
      {AgentTool::navigateView, R"({"autoplay":"playing"})"},
  };
  // Runs parallel to `cases`: the code at an index belongs to the call at that index, and the loop
  // is bounded by `cases` alone. A new case needs its code at the same position here.
  const char* codes[] = {"unknown_match",     "unknown_game", "unknown_card",  "unknown_card",
                         "invalid_arguments", "unknown_deck", "unknown_event", "no_game"};
  // Taken before the failing calls, since the last three are navigate_view calls that could have
  // changed the window.
  AgentValue before = state();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(failure(cases[i].first, cases[i].second), codes[i]) << cases[i].second;
  }
  EXPECT_EQ(state(), before);  // a failed navigation changes nothing
}

TEST_F(AnswersTest, PagesFollowTheirCursorsOnly) {
  std::vector<AgentValue> all;
  std::string cursor;
  // The bound keeps a cursor that never runs out from looping forever. Twelve matches at five a
  // page need three rounds, of 5, 5 and 2 rows, and the last one gives no cursor.
  for (int page = 0; page < 10; ++page) {
    std::string args =
        cursor.empty() ? R"({"limit":5})" : R"({"limit":5,"cursor":")" + cursor + "\"}";
    AgentValue value = data(AgentTool::fetchMatches, args);
    AgentValue rows = at(value, "matches");
    for (const AgentValue& row : *rows.asArray()) all.push_back(row);
    cursor = text(value, "nextCursor");
    if (cursor.empty()) break;
  }
  // Joined together, the pages must equal the unpaged list, which rules out a row that is skipped,
  // repeated or out of order at a page boundary.
  EXPECT_EQ(AgentValue(all), at(data(AgentTool::fetchMatches), "matches"));

  std::string first = text(data(AgentTool::fetchMatches, R"({"limit":5})"), "nextCursor");
  // A cursor belongs to the query that gave it. The cases reuse a real one with another limit,
  // then with an added filter, then with its first character replaced by "x", and finally send
  // text that was never a cursor.
  const std::string refused[] = {
      R"({"limit":6,"cursor":")" + first + "\"}",
      R"({"limit":5,"result":"won","cursor":")" + first + "\"}",
      R"({"limit":5,"cursor":"x)" + first.substr(1) + "\"}",
      R"({"limit":5,"cursor":"not a cursor"})",
  };
  for (const std::string& args : refused) {
    EXPECT_EQ(failure(AgentTool::fetchMatches, args), "invalid_cursor") << args;
  }
  // A game's cursor pages that game only.
  std::string game = text(
      data(AgentTool::fetchGame, matchInput(kGolgari, R"(,"gameID":1,"limit":3)")), "nextCursor");
  EXPECT_EQ(
      sizeOf(at(data(AgentTool::fetchGame,
                     matchInput(kGolgari, R"(,"gameID":1,"limit":3,"cursor":")" + game + "\"")),
                "turns")),
      3u);
  // The limit and the match are unchanged here, so the game number is what makes the cursor
  // invalid.
  EXPECT_EQ(failure(AgentTool::fetchGame,
                    matchInput(kGolgari, R"(,"gameID":2,"limit":3,"cursor":")" + game + "\"")),
            "invalid_cursor");
}

TEST_F(AnswersTest, StepsStopAtTheEnds) {
  struct Step {
    std::string input;
    std::string path;
    AgentValue expected;
    bool moved;
  };
  // A step past an end is not an error: it answers with the item it started from and `moved`
  // false, as for "previous" from the first match. The row for "last" expects null at "opponent",
  // where a match answer has no value; the name is checked after the loop at its own path.
  const Step steps[] = {
      {R"({"entity":"match","direction":"first"})", "matchID", kIzzet, true},
      {matchInput(kIzzet, R"(,"entity":"match","direction":"previous")"), "matchID", kIzzet, false},
      {matchInput(kIzzet, R"(,"entity":"match","direction":"next")"), "deck.name", "Izzet Tempo",
       true},
      {R"({"entity":"match","direction":"last"})", "opponent", AgentValue(), true},
      {matchInput(kGolgari, R"(,"gameID":3,"entity":"game","direction":"next")"), "gameID",
       AgentValue::integer(3), false},
      {matchInput(kGolgari, R"(,"gameID":3,"entity":"game","direction":"first")"), "gameID",
       AgentValue::integer(1), true},
      // Turn 9 is missing from the log of the first game: the step goes from 8 to 10.
      {matchInput(kGolgari, R"(,"gameID":1,"turnID":8,"entity":"turn","direction":"next")"),
       "turnID", AgentValue::integer(10), true},
      {matchInput(kGolgari, R"(,"gameID":1,"turnID":11,"entity":"turn","direction":"next")"),
       "turnID", AgentValue::integer(11), false},
      {matchInput(kGolgari, R"(,"gameID":1,"turnID":1,"entity":"turn","direction":"previous")"),
       "turnID", AgentValue::integer(1), false},
  };
  for (const Step& step : steps) {
    AgentValue value = data(AgentTool::fetchStep, step.input);
    EXPECT_EQ(at(value, step.path), step.expected) << step.input;
    EXPECT_EQ(at(value, "step.moved"), AgentValue::boolean(step.moved)) << step.input;
  }
  EXPECT_EQ(at(data(AgentTool::fetchStep, R"({"entity":"match","direction":"last"})"),
               "players.opponent.name"),
            AgentValue("Hadley"));
  // Without a start and with no game shown, a game has nothing to step from.
  EXPECT_EQ(failure(AgentTool::fetchStep, R"({"entity":"game","direction":"next"})"),
            "no_selection");
}

// The blocks below build on each other: each starts from the window that the previous calls left,
// so moving one changes what the next should expect.
TEST_F(AnswersTest, NavigationChangesTheWindowAndSaysWhat) {
  auto shown = call(AgentTool::navigateMatch, matchInput(kGolgari));
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(at(*shown, "data.matchID"), AgentValue(kGolgari));
  EXPECT_EQ(at(*shown, "navigation.screen"), AgentValue("game"));
  AgentValue after = state();
  EXPECT_EQ(at(after, "selection.matchID"), AgentValue(kGolgari));
  EXPECT_EQ(at(after, "selection.turnID"), AgentValue::integer(11));  // the game's last turn
  // Ten turns although the last one is number 11, because turn 9 is missing from this game's log.
  EXPECT_EQ(sizeOf(at(after, "turnIDs")), 10u);

  // The match that already shows changes nothing.
  EXPECT_EQ(at(*call(AgentTool::navigateMatch, matchInput(kGolgari)), "navigation.changed"),
            AgentValue(AgentValue::Array{}));

  // Steps from what the window shows, and the window follows navigate_step.
  auto stepped = call(AgentTool::navigateStep, R"({"entity":"turn","direction":"previous"})");
  // The input names no match, game or turn, so the start is the selection left by navigate_match:
  // from turn 11 back to 10.
  ASSERT_TRUE(stepped.ok());
  EXPECT_EQ(at(*stepped, "data.turnID"), AgentValue::integer(10));
  EXPECT_EQ(at(state(), "selection.turnID"), AgentValue::integer(10));

  // The card inspector opens on navigate_card and closes with navigate_view.
  ASSERT_TRUE(call(AgentTool::navigateCard, R"({"grpID":70079})").ok());
  EXPECT_EQ(at(state(), "cardInspector.name"), AgentValue("Fire // Frost"));
  auto closed = call(AgentTool::navigateView, R"({"cardInspector":"closed"})");
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(at(*closed, "navigation.changed"),
            AgentValue(AgentValue::Array{AgentValue("cardInspector")}));

  // navigate_state brings the replay window in front of the settings window.
  ASSERT_TRUE(call(AgentTool::navigateSetup).ok());
  EXPECT_EQ(at(state(), "frontWindow"), AgentValue("settings"));
  ASSERT_TRUE(call(AgentTool::navigateState).ok());
  EXPECT_EQ(at(state(), "frontWindow"), AgentValue("replay"));
  // The settings window is still open; it has only lost its place in front.
  EXPECT_EQ(at(state(), "settingsWindow"), AgentValue("open"));
}

TEST_F(AnswersTest, ViewPreviewsAndNavigateViewApplies) {
  const std::string change = R"({"shownDeck":{"name":"Izzet Tempo"},"autoplaySpeed":"fast"})";
  // The state is read before and after the preview, so any trace that fetch_view left in the
  // window would show.
  AgentValue before = state();
  AgentValue preview = data(AgentTool::fetchView, change);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(at(preview, "dashboard.tab"), AgentValue("deck"));
  EXPECT_EQ(at(preview, "dashboard.filter.deck.name"), AgentValue("Izzet Tempo"));
  EXPECT_EQ(at(preview, "dashboard.numbers.matches"), AgentValue::integer(3));
  EXPECT_GT(sizeOf(at(preview, "dashboard.deckPage.list")), 0u);
  EXPECT_EQ(at(preview, "autoplay.speed"), AgentValue("fast"));

  auto applied = call(AgentTool::navigateView, change);
  ASSERT_TRUE(applied.ok());
  // The preview has to foretell the result exactly: the same change applied gives the same value,
  // and the window's state then equals it as well.
  EXPECT_EQ(at(*applied, "data"), preview);
  EXPECT_EQ(state(), preview);

  // The filter's period counts from today.
  EXPECT_EQ(
      at(data(AgentTool::fetchView, R"({"dashboardFilter":{"deck":{"all":{}},"period":"today"}})"),
         "dashboard.numbers.matches"),
      AgentValue::integer(2));
  // All decks are asked for explicitly, because the navigation above left the filter on Izzet
  // Tempo. Over all decks the sample has two matches today and six in the last seven days.
  EXPECT_EQ(at(data(AgentTool::fetchView,
                    R"({"dashboardFilter":{"deck":{"all":{}},"period":"last7Days"}})"),
               "dashboard.numbers.matches"),
            AgentValue::integer(6));
  // Only the Deck tab of the dashboard has a deck page.
  EXPECT_TRUE(
      at(data(AgentTool::fetchView, R"({"screen":"dashboard"})"), "dashboard.deckPage").isNull());
}

TEST_F(AnswersTest, DeckFoldsAreStoredOnlyWithoutASearchOrFilter) {
  auto fold = [&](std::string_view state) {
    return R"({"deck":{"name":"Izzet Tempo","state":")" + std::string(state) + "\"}}";
  };
  // Closed while there is no search, so this fold is stored. The last state check of the test
  // depends on it coming back after two searches have shown the deck open.
  ASSERT_TRUE(call(AgentTool::navigateView, fold("closed")).ok());
  EXPECT_EQ(at(state(), "decks.0.state"), AgentValue("closed"));

  // Under a search, the list starts open and its folds are forgotten with the search.
  ASSERT_TRUE(call(AgentTool::navigateMatches, R"({"query":"izzet"})").ok());
  EXPECT_EQ(at(state(), "decks.0.state"), AgentValue("open"));
  ASSERT_TRUE(call(AgentTool::navigateView, fold("closed")).ok());
  EXPECT_EQ(at(state(), "decks.0.state"), AgentValue("closed"));
  // Even a change from one search to another drops the fold made under the first, although both
  // find the same deck.
  ASSERT_TRUE(call(AgentTool::navigateMatches, R"({"query":"izz"})").ok());
  EXPECT_EQ(at(state(), "decks.0.state"), AgentValue("open"));

  // Leaving out the query clears the search; the empty arguments do not mean "keep what is there".
  auto cleared = call(AgentTool::navigateMatches, "{}");
  ASSERT_TRUE(cleared.ok());
  EXPECT_EQ(at(*cleared, "data.total"), AgentValue::integer(12));
  EXPECT_EQ(at(state(), "search"), AgentValue(""));
  EXPECT_EQ(at(state(), "decks.0.state"), AgentValue("closed"));  // the stored fold
  // fetch_matches lists the matches of closed decks too.
  EXPECT_EQ(at(data(AgentTool::fetchMatches), "total"), AgentValue::integer(12));
}

// A deck is shown in one form everywhere, and each of the three deck arguments takes that
// form as it is: the deck with no name too, as {"name": null}.
TEST_F(AnswersTest, EveryDeckShownIsTakenBackAsItIs) {
  AgentValue deckTab = data(AgentTool::fetchView, R"({"screen":"deck"})");
  const AgentValue::Array choices = items(deckTab, "dashboard.filterChoices.decks");
  // Compares whole values, so a deck shown with an additional member, or without its name member,
  // does not count as one of the choices.
  auto chosen = [&](const AgentValue& deck) {
    return std::find(choices.begin(), choices.end(), deck) != choices.end();
  };
  EXPECT_TRUE(chosen(Object{{"name", nullptr}}));
  // The history list and the matches name the decks as the choices do.
  for (const AgentValue& deck : items(deckTab, "decks")) {
    // An entry of the history list carries its fold state beside the name, so the deck's form is
    // rebuilt from the name alone. The "deck" of a match row below is compared as it stands.
    EXPECT_TRUE(chosen(Object{{"name", at(deck, "name")}})) << toJSON(deck, kClientStyle);
  }
  for (const AgentValue& row : items(data(AgentTool::fetchMatches), "matches")) {
    EXPECT_TRUE(chosen(at(row, "deck"))) << toJSON(row, kClientStyle);
    AgentValue match = sent(AgentTool::fetchMatch, Object{{"matchID", at(row, "matchID")}});
    EXPECT_TRUE(chosen(Object{{"name", at(match, "deck.name")}})) << text(row, "matchID");
  }

  for (const AgentValue& deck : choices) {
    AgentValue shown = sent(AgentTool::fetchView, Object{{"shownDeck", deck}});
    EXPECT_EQ(at(shown, "dashboard.filter.deck"), deck);
    EXPECT_EQ(at(shown, "dashboard.deckPage.deck"), deck);
    AgentValue filtered =
        sent(AgentTool::fetchView, Object{{"dashboardFilter", Object{{"deck", deck}}}});
    EXPECT_EQ(at(filtered, "dashboard.filter.deck"), deck);

    AgentValue fold = deck;
    fold.set("state", "closed");
    // fetch_view leaves the window alone, so each round starts from unfolded decks. With
    // navigate_view the decks closed in earlier rounds would still be closed, and the check for
    // "open" below would fail.
    AgentValue folded = sent(AgentTool::fetchView, Object{{"deck", fold}});
    for (const AgentValue& listed : items(folded, "decks")) {
      // The deck without a name compares as null with null here, so it is recognized in the list
      // like the others.
      bool same = at(listed, "name") == at(deck, "name");
      EXPECT_EQ(at(listed, "state"), AgentValue(same ? "closed" : "open"))
          << toJSON(listed, kClientStyle);
    }
  }
}

// The dashboard's tab and filter, and the filters of the history list, as the answers show
// them, are taken back by the arguments that set them, and give the same again.
TEST_F(AnswersTest, TabsAndFiltersAsShownAreTakenBack) {
  AgentValue choices = at(state(), "dashboard.filterChoices");
  for (const AgentValue& event : items(choices, "events")) {
    for (const AgentValue& period : items(choices, "periods")) {
      // The filter is put together from values exactly as the answer offered them, for each pair
      // of event and period. Only the echoed filter is compared, since many of these pairs may
      // match nothing.
      Object filter{{"deck", Object{{"name", nullptr}}}, {"event", event}, {"period", period}};
      AgentValue view = sent(AgentTool::fetchView, Object{{"dashboardFilter", filter}});
      EXPECT_EQ(at(view, "dashboard.filter"), AgentValue(filter));
    }
  }

  // Puts a deck into the filter first, so that the round trips below carry a filter that differs
  // from the initial one.
  sent(AgentTool::navigateView, Object{{"shownDeck", Object{{"name", nullptr}}}});
  for (const char* screen : {"deck", "dashboard"}) {
    sent(AgentTool::navigateView, Object{{"screen", screen}});
    AgentValue before = state();
    EXPECT_EQ(at(before, "dashboard.tab"), AgentValue(screen));
    // The tab's name doubles as the `screen` argument. Sending back what is already shown must
    // leave the whole state equal, not just these two members.
    sent(AgentTool::navigateView, Object{{"screen", at(before, "dashboard.tab")},
                                         {"dashboardFilter", at(before, "dashboard.filter")}});
    EXPECT_EQ(state(), before) << screen;
  }

  // A page's filters list that page again, and a row's result and ending list that row.
  AgentValue page = sent(AgentTool::fetchMatches, Object{{"query", "e"}, {"result", "lost"}});
  AgentValue filters = at(page, "filters");
  ASSERT_NE(filters.asObject(), nullptr);
  // The object is sent back whole, so every member shown under "filters" has to be a valid
  // argument of the tool under the same name.
  EXPECT_EQ(sent(AgentTool::fetchMatches, *filters.asObject()), page);
  for (const AgentValue& row : items(data(AgentTool::fetchMatches), "matches")) {
    AgentValue::Array rows =
        items(sent(AgentTool::fetchMatches,
                   Object{{"result", at(row, "result")}, {"ending", at(row, "ending")}}),
              "matches");
    // Other matches may share the result and ending, so the row only has to be among those
    // returned.
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << toJSON(row, kClientStyle);
  }
}

// Checks the outer shape of the answers: "data" is an object for each call, and "navigation" is
// present for the navigate_ tools alone.
TEST_F(AnswersTest, EveryValueFitsTheOutputSchema) {
  const std::pair<AgentTool, std::string> calls[] = {
      {AgentTool::fetchMatches, "{}"},
      {AgentTool::navigateMatches, R"({"limit":1})"},
      {AgentTool::navigateMatch, matchInput(kIzzet)},
      {AgentTool::navigateGame, matchInput(kIzzet, R"(,"gameID":1)")},
      {AgentTool::navigateCard, R"({"grpID":70052})"},
      {AgentTool::fetchCards, R"({"query":"a"})"},
      {AgentTool::navigateStep, R"({"entity":"match","direction":"last"})"},
      {AgentTool::navigateState, "{}"},
      {AgentTool::fetchView, R"({"turnList":"hidden"})"},
      {AgentTool::navigateView, R"({"historySidebar":"hidden"})"},
      {AgentTool::navigateSetup, "{}"},
  };
  // The calls run in order on one fixture, so later ones see the window as the earlier navigations
  // left it.
  for (const auto& [tool, args] : calls) {
    auto value = call(tool, args);
    ASSERT_TRUE(value.ok()) << wireName(tool);
    ASSERT_NE(value->asObject(), nullptr);
    EXPECT_NE(at(*value, "data").asObject(), nullptr) << wireName(tool);
    bool navigate = wireName(tool).starts_with("navigate_");
    EXPECT_EQ(at(*value, "navigation").asObject() != nullptr, navigate) << wireName(tool);
    // The exact count rules out any further member: two for a tool that navigates, "data" and
    // "navigation", and one for a tool that only fetches.
    EXPECT_EQ(value->asObject()->size(), navigate ? 2u : 1u) << wireName(tool);
  }
}

}  // namespace
}  // namespace pallax
