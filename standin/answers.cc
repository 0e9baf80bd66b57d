/*
 * Answers tool calls from the stored match history with JSON values, and keeps the state of the
 * window that navigating calls change. answer() picks a handler by the tool's group; the handler
 * looks up its items, pages long lists and builds the value. The same handler serves the reading
 * and the navigating form of a tool, told apart by its bool. Handlers finish their checks before
 * they touch window_, so a failed call leaves it unchanged, and answer() compares the window
 * before and after to report what navigation changed.
 */
#include "standin/answers.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "standin/paging.h"
#include "standin/records.h"
#include "wire/json_writer.h"

namespace pallax {

namespace {

using Object = AgentValue::Object;
using Array = AgentValue::Array;

AgentFailure missing(std::string_view name) {
  return {"invalid_arguments", "Supply " + std::string(name) + "."};
}

// The outcome holds a pointer, so callers write *found for the pointer and **found for the match.
// An absent id and an unknown one fail with different codes.
Outcome<const Match*> findMatch(const History& history, const std::optional<std::string>& id) {
  if (!id) return missing("matchID");
  if (const Match* match = history.match(*id)) return match;
  return AgentFailure{"unknown_match",
                      "No stored match has this matchID. Use a matchID that a tool gave."};
}

Outcome<const Game*> findGame(const Match& match, std::optional<std::int64_t> id) {
  if (!id) return missing("gameID");
  if (const Game* game = match.game(*id)) return game;
  return AgentFailure{"unknown_game", "This match has no game with this gameID."};
}

Outcome<const Turn*> findTurn(const Game& game, std::optional<std::int64_t> id) {
  if (!id) return missing("turnID");
  if (const Turn* turn = game.turn(*id)) return turn;
  return AgentFailure{"unknown_turn",
                      "This game has no turn with this turnID. Use a turnID that a tool gave."};
}

/// A match, game and turn of the history, each found or not (yet) asked for.
struct Place {
  // The pointers are filled from the match inwards, so a turn implies its game and a game its
  // match; step() takes the deepest one set as where it landed.
  const Match* match = nullptr;
  const Game* game = nullptr;
  const Turn* turn = nullptr;
};

/// Finds the match, then (when `depth` asks for them) the game and the turn.
Outcome<Place> findPlace(const History& history, const std::optional<std::string>& matchID,
                         std::optional<std::int64_t> gameID, std::optional<std::int64_t> turnID,
                         AgentInput::Entity depth) {
  Place place;
  auto match = findMatch(history, matchID);
  if (!match) return match.error();
  place.match = *match;
  if (depth == AgentInput::Entity::match) return place;
  auto game = findGame(*place.match, gameID);
  if (!game) return game.error();
  place.game = *game;
  if (depth == AgentInput::Entity::game) return place;
  auto turn = findTurn(*place.game, turnID);
  if (!turn) return turn.error();
  place.turn = *turn;
  return place;
}

/// The index that a step reaches in a list of `count` items from `start`. No step goes past
/// an end. From nothing, next begins at the first item and previous at the last.
std::size_t stepIndex(std::size_t count, std::optional<std::size_t> start,
                      AgentInput::Direction direction) {
  // count must not be 0, because count - 1 would wrap around; the callers turn an empty list into
  // a failure first.
  switch (direction) {
    case AgentInput::Direction::first:
      return 0;
    case AgentInput::Direction::last:
      return count - 1;
    case AgentInput::Direction::next:
      // With 5 items, next from 3 gives 4 and next from 4 stays at 4.
      return start ? std::min(*start + 1, count - 1) : 0;
    case AgentInput::Direction::previous:
      // Zero is tested before subtracting, since the index is unsigned and 0 - 1 would wrap.
      return start ? (*start == 0 ? 0 : *start - 1) : count - 1;
  }
  return 0;
}

template <class T, class Same>
std::optional<std::size_t> indexWhere(const std::vector<T>& items, Same same) {
  auto it = std::find_if(items.begin(), items.end(), same);
  if (it == items.end()) return std::nullopt;
  return static_cast<std::size_t>(it - items.begin());
}

/// Where a step lands, and whether it moved from where it started.
struct Landing {
  Place place;
  bool moved = false;
};

/// A step through the matches, in sidebar order, from the match `matchID` or from nothing.
Outcome<Landing> stepMatches(const History& history, const std::optional<std::string>& matchID,
                             AgentInput::Direction direction) {
  const auto& all = history.matches();
  if (all.empty()) return AgentFailure{"unknown_match", "Pallax stores no match."};
  std::optional<std::size_t> start;
  if (matchID) {
    auto found = findMatch(history, matchID);
    if (!found) return found.error();
    start = history.indexOf(**found);
  }
  std::size_t target = stepIndex(all.size(), start, direction);
  // target is compared with an optional, and an empty one equals no number, so a step from nothing
  // always counts as moved. Next from the last of 5 matches compares 4 with 4 and gives false.
  return Landing{{&all[target], nullptr, nullptr}, target != start};
}

/// A step through the games of `match`, or through the turns of its game `gameID`.
Outcome<Landing> stepInsideMatch(const Match& match, std::optional<std::int64_t> gameID,
                                 std::optional<std::int64_t> turnID, AgentInput::Entity entity,
                                 AgentInput::Direction direction) {
  const auto& games = match.games;
  if (games.empty()) return AgentFailure{"unknown_game", "This match has no game."};
  auto start = indexWhere(games, [&](const Game& g) { return gameID && g.gameID == *gameID; });
  // findGame() is called for its failure alone, to give the same code and message as a direct
  // lookup, so it must fail for an id that the search above did not find.
  if (gameID && !start) return findGame(match, gameID).error();
  if (entity == AgentInput::Entity::game) {
    std::size_t target = stepIndex(games.size(), start, direction);
    return Landing{{&match, &games[target], nullptr}, target != start};
  }
  // A step through turns needs a game to step in, while a step through games may begin from
  // nothing.
  if (!start) return missing("gameID");
  const Game& game = games[*start];
  if (game.turns.empty()) return AgentFailure{"unknown_turn", "This game has no turn."};
  auto from = indexWhere(game.turns, [&](const Turn& t) { return turnID && t.turnID == *turnID; });
  if (turnID && !from) return findTurn(game, turnID).error();
  std::size_t target = stepIndex(game.turns.size(), from, direction);
  return Landing{{&match, &game, &game.turns[target]}, target != from};
}

/// The JSON text and the TOML text that set up an MCP client for the command at `path`.
AgentValue setupExamples(const std::string& path) {
  std::string quoted;
  // TOML has no "\/" escape, so passing false, which leaves slashes plain, is what lets one quoted
  // path serve both texts.
  writeJSONString(path, false, quoted);
  std::string json =
      "{\n  \"mcpServers\": {\n    \"pallax\": {\n      \"command\": " + quoted + "\n    }\n  }\n}";
  std::string toml = "[mcp_servers.pallax]\ncommand = " + quoted;
  return Object{{"json", json}, {"toml", toml}};
}

std::int64_t wallClock() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

AgentValue navigationReceipt(const AgentValue& before, const AgentValue& after) {
  Array changed;
  if (const AgentValue::Object* members = after.asObject()) {
    for (const auto& member : *members) {
      const AgentValue* old = before.find(member.key);
      // Members are listed when they are new or hold another value; one that is only in before is
      // not listed. From {"a":1,"b":2} to {"a":1,"b":3,"c":4} this gives ["b","c"].
      if (!old || !(*old == member.value)) changed.push_back(member.key);
    }
  }
  AgentValue receipt = Object{{"changed", std::move(changed)}};
  if (const AgentValue* screen = after.find("screen")) receipt.set("screen", *screen);
  return receipt;
}

// An empty clock is replaced by wallClock, so the time comes from the system unless the caller
// passes a clock.
Answers::Answers(const History& history, std::string bundlePath, Clock clock)
    : history_(history),
      commandPath_(std::move(bundlePath) + "/Contents/Helpers/pallax-mcp"),
      clock_(clock ? std::move(clock) : Clock(wallClock)) {}

Answers::Handler Answers::handlerOf(AgentToolGroup group) {
  // The group's number is the index, so the order here must follow the enumerators of
  // AgentToolGroup, and a group past the tenth needs an entry before it can be used.
  static constexpr std::array<Handler, 10> kHandlers = {
      &Answers::matches, &Answers::match, &Answers::game,  &Answers::turn, &Answers::card,
      &Answers::cards,   &Answers::step,  &Answers::state, &Answers::view, &Answers::setup};
  return kHandlers[static_cast<std::size_t>(group)];
}

Outcome<AgentValue> Answers::answer(const ToolCall& call) {
  // The prefix of the wire name alone decides this, so a tool that is to change the window must
  // have a name that starts with it.
  bool navigate = wireName(call.tool).starts_with("navigate_");
  if (!navigate) {
    auto data = (this->*handlerOf(groupOf(call.tool)))(call, false);
    if (!data) return data.error();
    AgentValue value = AgentValue::emptyObject();  // members moved in, not copied
    value.set("data", std::move(*data));
    return value;
  }
  // Taken before the handler runs, since the handler changes window_ itself and the old state
  // could not be rebuilt afterwards.
  AgentValue before = window_.value(history_, now());
  auto data = (this->*handlerOf(groupOf(call.tool)))(call, true);
  if (!data) return data.error();
  AgentValue value = AgentValue::emptyObject();
  value.set("data", std::move(*data));
  value.set("navigation", navigationReceipt(before, window_.value(history_, now())));
  return value;
}

Outcome<AgentValue> Answers::matches(const ToolCall& call, bool navigate) {
  HistoryFilter filter = HistoryFilter::of(call.input);
  std::vector<const Match*> listed = filter.apply(history_);
  // The scope holds what decides the list, so the same filter gives the same text: query "bo", won
  // matches and no ending give "matches\nbo\nwon\n". It goes to pageOf() with the cursor.
  std::string scope = "matches\n" + filter.query + "\n" + std::string(textOf(filter.result)) +
                      "\n" + filter.ending.value_or("");
  auto page = pageOf(listed.size(), call.input.cursor, call.input.limit, scope);
  if (!page) return page.error();
  Array rows;
  // offset + count must not exceed the size of the list; the loop relies on pageOf() for that and
  // checks nothing itself.
  for (std::size_t i = page->offset; i < page->offset + page->count; ++i) {
    rows.push_back(matchRow(*listed[i]));
  }
  AgentValue filters = Object{{"query", filter.query}, {"result", textOf(filter.result)}};
  if (filter.ending) filters.set("ending", *filter.ending);
  AgentValue data = Object{{"total", integerValue(std::ssize(listed))}};
  data.set("matches", std::move(rows));
  data.set("filters", std::move(filters));
  if (page->nextCursor) data.set("nextCursor", *page->nextCursor);
  // Moved from last, after the scope and the filters member have been built from it.
  if (navigate) window_.setHistoryFilter(std::move(filter));
  return data;
}

Outcome<AgentValue> Answers::match(const ToolCall& call, bool navigate) {
  auto found = findMatch(history_, call.input.matchID);
  if (!found) return found.error();
  if (navigate) window_.showMatch(**found);
  return matchValue(**found, history_);
}

Outcome<AgentValue> Answers::gamePage(const Match& match, const Game& game,
                                      const AgentInput& input) {
  std::string scope = "game\n" + match.matchID + "\n" + std::to_string(game.gameID);
  auto page = pageOf(game.turns.size(), input.cursor, input.limit, scope);
  if (!page) return page.error();
  Array rows;
  for (std::size_t i = page->offset; i < page->offset + page->count; ++i) {
    rows.push_back(outlineRow(game.turns[i], history_));
  }
  AgentValue data = Object{{"matchID", match.matchID},
                           {"gameID", integerValue(game.gameID)},
                           {"result", game.result},
                           {"ending", game.ending},
                           {"onPlay", AgentValue::boolean(game.onPlay)},
                           {"total", integerValue(std::ssize(game.turns))}};
  data.set("turns", std::move(rows));
  if (page->nextCursor) data.set("nextCursor", *page->nextCursor);
  return data;
}

Outcome<AgentValue> Answers::game(const ToolCall& call, bool navigate) {
  auto place = findPlace(history_, call.input.matchID, call.input.gameID, std::nullopt,
                         AgentInput::Entity::game);
  if (!place) return place.error();
  auto data = gamePage(*place->match, *place->game, call.input);
  // The window moves only if the page could be built, and then to the game without a particular
  // turn.
  if (data && navigate) window_.showTurn(*place->match, *place->game, std::nullopt);
  return data;
}

Outcome<AgentValue> Answers::turn(const ToolCall& call, bool navigate) {
  // The turn tools carry a turn address; an input with the same three fields also serves.
  auto place = call.turn ? findPlace(history_, call.turn->matchID, call.turn->gameID,
                                     call.turn->turnID, AgentInput::Entity::turn)
                         : findPlace(history_, call.input.matchID, call.input.gameID,
                                     call.input.turnID, AgentInput::Entity::turn);
  if (!place) return place.error();
  if (navigate) window_.showTurn(*place->match, *place->game, place->turn->turnID);
  return turnValue(*place->match, *place->game, *place->turn, history_);
}

Outcome<AgentValue> Answers::card(const ToolCall& call, bool navigate) {
  const AgentInput& in = call.input;
  bool byTurn = in.matchID && in.gameID && in.turnID && in.instanceID;
  bool anyOfTurn = in.matchID || in.gameID || in.turnID || in.instanceID;
  // With grpID the other four must all be absent; without it all four must be present. So grpID
  // with gameID fails, and so does matchID with gameID alone.
  if (in.grpID ? anyOfTurn : !byTurn) {
    return AgentFailure{"invalid_arguments",
                        "Supply grpID alone, or matchID, gameID, turnID and instanceID together."};
  }
  if (in.grpID) {
    const Card* card = history_.card(*in.grpID);
    if (!card) {
      return AgentFailure{"unknown_card", "No card of Arena's card database has this grpID."};
    }
    // A card found by grpID belongs to no turn, so its place stays empty and the shown game is
    // left as it is.
    if (navigate) window_.inspector = InspectedCard{card->grpID, {}, {}, {}, {}};
    return cardValue(*card);
  }
  auto place = findPlace(history_, in.matchID, in.gameID, in.turnID, AgentInput::Entity::turn);
  if (!place) return place.error();
  const Turn& turn = *place->turn;
  const CardObject* object = nullptr;
  for (const auto* zone : {&turn.board, &turn.hand}) {
    // The search does not stop at a hit: of objects sharing an instanceID the last counts, with
    // the hand after the board.
    for (const CardObject& candidate : *zone) {
      if (candidate.instanceID == *in.instanceID) object = &candidate;
    }
  }
  // Null here means either that the turn lacks the object or that the history has no card for its
  // grpID; both give the same failure.
  const Card* card = object ? history_.card(object->grpID) : nullptr;
  if (!card) {
    return AgentFailure{"unknown_card",
                        "This turn shows no card with this instanceID. Use an instanceID from "
                        "the turn's board or hand."};
  }
  if (navigate) {
    window_.showTurn(*place->match, *place->game, turn.turnID);
    window_.inspector = InspectedCard{card->grpID, in.matchID, in.gameID, in.turnID, in.instanceID};
  }
  return cardInTurnValue(*card, *object, *place->match, *place->game, turn);
}

Outcome<AgentValue> Answers::cards(const ToolCall& call, bool) {
  if (!call.input.query || call.input.query->empty()) return missing("query");
  // Lower-cased once for both the comparison and the scope, so "Bolt" and "bolt" page through the
  // same list.
  std::string needle = lowerCase(*call.input.query);
  std::vector<const Card*> found;
  for (const Card& card : history_.cards()) {
    if (card.nameContains(needle)) found.push_back(&card);
  }
  auto page = pageOf(found.size(), call.input.cursor, call.input.limit, "cards\n" + needle);
  if (!page) return page.error();
  Array rows;
  for (std::size_t i = page->offset; i < page->offset + page->count; ++i) {
    AgentValue row = cardValue(*found[i]);
    row.set("printingCount", integerValue(std::ssize(found[i]->printings)));
    rows.push_back(std::move(row));
  }
  AgentValue data = Object{{"total", integerValue(std::ssize(found))}};
  data.set("cards", std::move(rows));
  if (page->nextCursor) data.set("nextCursor", *page->nextCursor);
  return data;
}

Outcome<AgentValue> Answers::step(const ToolCall& call, bool navigate) {
  const AgentInput& in = call.input;
  if (!in.entity) return missing("entity");
  if (!in.direction) return missing("direction");
  // The start: the items the call names, else what the window shows.
  bool fromWindow = !in.matchID;
  // If the window shows no game, this stays empty: a match step then begins from nothing, and a
  // game or turn step fails with no_selection.
  std::optional<std::string> matchID =
      fromWindow && window_.showsGame ? window_.matchID : in.matchID;
  std::optional<std::int64_t> gameID = fromWindow ? window_.gameID : in.gameID;
  std::optional<std::int64_t> turnID = fromWindow ? window_.turnID : in.turnID;

  auto landing = [&]() -> Outcome<Landing> {
    if (*in.entity == AgentInput::Entity::match) {
      return stepMatches(history_, matchID, *in.direction);
    }
    if (!matchID) {
      return AgentFailure{
          "no_selection",
          "Pallax shows no game to step from. Give matchID (and gameID for a turn)."};
    }
    auto match = findMatch(history_, matchID);
    if (!match) return match.error();
    return stepInsideMatch(**match, gameID, turnID, *in.entity, *in.direction);
  }();
  if (!landing) return landing.error();

  const Place& place = landing->place;
  AgentValue data;
  if (place.turn) {
    data = turnValue(*place.match, *place.game, *place.turn, history_);
  } else if (place.game) {
    // The call's cursor and limit are not passed on, so the step gets the page that an input
    // without them gives.
    auto page = gamePage(*place.match, *place.game, AgentInput{});
    if (!page) return page.error();
    data = std::move(*page);
  } else {
    data = matchValue(*place.match, history_);
  }
  // A step stopped at an end is an answer with moved false, not a failure.
  data.set("step", Object{{"entity", textOf(*in.entity)},
                          {"direction", textOf(*in.direction)},
                          {"moved", AgentValue::boolean(landing->moved)}});
  if (navigate && place.game) {
    window_.showTurn(*place.match, *place.game,
                     place.turn ? std::optional(place.turn->turnID) : std::nullopt);
  } else if (navigate) {
    window_.showMatch(*place.match);
  }
  return data;
}

Outcome<AgentValue> Answers::state(const ToolCall&, bool navigate) {
  if (navigate) window_.settingsInFront = false;  // the replay window comes forward
  return window_.value(history_, now());
}

Outcome<AgentValue> Answers::view(const ToolCall& call, bool navigate) {
  // applyView() works on a copy, so a failure partway leaves window_ as it was, and a reading call
  // can report the window that the view would give.
  WindowState preview = window_;
  if (auto failure = preview.applyView(call.input, history_)) return *failure;
  if (navigate) window_ = preview;
  return preview.value(history_, now());
}

Outcome<AgentValue> Answers::setup(const ToolCall&, bool navigate) {
  // Setup needs nothing from the call and has no way to fail, so the flags can change first.
  if (navigate) {
    window_.settingsOpen = true;
    window_.settingsInFront = true;
  }
  return AgentValue(
      Object{{"commandPath", commandPath_}, {"examples", setupExamples(commandPath_)}});
}

}  // namespace pallax
