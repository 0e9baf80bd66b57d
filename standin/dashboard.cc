/*
 * Builds the JSON-like value that describes the dashboard for one window state. dashboardValue()
 * picks the matches that the window's filter admits and hands that one list to the number,
 * statistics and deck page builders, so their figures agree. The list keeps the order of
 * History::matches(), and deckPage() depends on it to find the newest list of each deck. The
 * filter choices come from the whole history instead.
 */
#include "standin/dashboard.h"

#include <algorithm>
#include <map>

#include "standin/records.h"

namespace pallax {

namespace {

using Object = AgentValue::Object;
using Array = AgentValue::Array;

/// Whole percent of `part` in `whole`, rounded; 0 for an empty whole.
std::int64_t percent(std::int64_t part, std::int64_t whole) {
  // Adds half of the divisor before the integer division, with both sides doubled to avoid
  // fractions: 2 of 3 gives (400 + 3) / 6 = 67, and 1 of 8 gives 208 / 16 = 13.
  return whole == 0 ? 0 : (part * 200 + whole) / (2 * whole);
}

// Takes the total first, while percent() takes the part first, so the two arguments change places
// below.
AgentValue tally(std::int64_t games, std::int64_t won) {
  return Object{{"games", integerValue(games)},
                {"won", integerValue(won)},
                {"winRate", integerValue(percent(won, games))}};
}

// An absent filter member is written as "all". A deck filter that is present but holds no name is
// a different case: it goes to deckReference() like a named one.
AgentValue filterValue(const DashboardFilterState& filter) {
  return Object{{"deck", filter.deck ? deckReference(filter.deck->name) : AgentValue("all")},
                {"event", filter.event ? AgentValue(*filter.event) : AgentValue("all")},
                {"period", textOf(filter.period)}};
}

// Reads the unfiltered history, so narrowing the filter does not take away the choices needed to
// widen it again.
AgentValue filterChoices(const History& history) {
  Array decks, events, periods;
  std::vector<std::optional<std::string>> seen;
  for (const Match& match : history.matches()) {
    // Two absent names compare equal, so matches without a deck name share one entry.
    if (std::find(seen.begin(), seen.end(), match.deckName) != seen.end()) continue;
    seen.push_back(match.deckName);
    decks.push_back(deckReference(match.deckName));
  }
  for (const std::string& event : history.events()) events.push_back(event);
  for (auto period : {AgentInput::Period::all, AgentInput::Period::today,
                      AgentInput::Period::last7Days, AgentInput::Period::last30Days}) {
    periods.push_back(textOf(period));
  }
  return Object{
      {"decks", std::move(decks)}, {"events", std::move(events)}, {"periods", std::move(periods)}};
}

// A match that is not "won" counts as lost, so won and lost add up to the matches. With 2 of 3
// won, lost is 1 and winRate 67. A drawn game adds to games but not to gamesWon.
AgentValue numbers(const std::vector<const Match*>& matches) {
  std::int64_t won = 0, games = 0, gamesWon = 0;
  for (const Match* match : matches) {
    won += match->result == "won";
    for (const Game& game : match->games) {
      ++games;
      gamesWon += game.result == "won";
    }
  }
  std::int64_t count = std::ssize(matches);
  return Object{{"matches", integerValue(count)},    {"won", integerValue(won)},
                {"lost", integerValue(count - won)}, {"winRate", integerValue(percent(won, count))},
                {"games", integerValue(games)},      {"gamesWon", integerValue(gamesWon)}};
}

/// Statistics of the full games: every game that was played to an end.
AgentValue statistics(const std::vector<const Match*>& matches) {
  std::int64_t full = 0, turns = 0, onPlay = 0, onPlayWon = 0, onDraw = 0, onDrawWon = 0;
  std::map<std::string, std::int64_t> endings;
  for (const Match* match : matches) {
    for (const Game& game : match->games) {
      if (game.ending == "unfinished") continue;
      ++full;
      // readGame() sorts turns by number, so the last one holds the highest. Its number is added
      // rather than the size of the list because numbers can have gaps: turns 1, 2 and 5 add 5.
      turns += game.turns.empty() ? 0 : game.turns.back().turnID;
      ++endings[game.ending];
      bool won = game.result == "won";
      (game.onPlay ? onPlay : onDraw) += 1;
      (game.onPlay ? onPlayWon : onDrawWon) += won;
    }
  }
  // Holds just the endings that occurred, in the map's alphabetical order; without full games it
  // stays an empty object.
  AgentValue endingCounts = AgentValue::emptyObject();
  for (const auto& [ending, count] : endings) endingCounts.set(ending, integerValue(count));
  // The average is rounded by adding half the divisor: 20 turns in 3 games give (20 + 1) / 3 = 7.
  return Object{{"fullGames", integerValue(full)},
                {"averageTurns", integerValue(full == 0 ? 0 : (turns + full / 2) / full)},
                {"onPlay", tally(onPlay, onPlayWon)},
                {"onDraw", tally(onDraw, onDrawWon)},
                {"endings", std::move(endingCounts)}};
}

/// The games of `matches` in which the local player played `card`, and how many of them it won.
AgentValue cardRecord(const Card& card, const std::vector<const Match*>& matches,
                      const History& history) {
  std::int64_t played = 0, won = 0;
  // Compares addresses, because History::card() returns the same element for every printing of a
  // card. A play of another printing therefore counts too.
  auto playsCard = [&](const Turn& turn) {
    return std::any_of(turn.plays.begin(), turn.plays.end(), [&](const TurnAction& action) {
      return action.side == "local" && history.card(action.grpID) == &card;
    });
  };
  for (const Match* match : matches) {
    for (const Game& game : match->games) {
      // A game counts once however often the card was played in it. Unfinished games are included,
      // unlike in statistics().
      bool plays = std::any_of(game.turns.begin(), game.turns.end(), playsCard);
      played += plays;
      won += plays && game.result == "won";
    }
  }
  AgentValue record = tally(played, won);
  record.set("grpID", integerValue(card.grpID));
  record.set("name", card.name);
  return record;
}

/// The deck list, mana curve and card records of the decks that the filter holds: for each
/// deck name, the list of its newest match.
AgentValue deckPage(const DashboardFilterState& filter, const std::vector<const Match*>& matches,
                    const History& history) {
  std::map<std::int64_t, std::int64_t> copies;  // grpID -> copies over the decks
  std::vector<std::optional<std::string>> seen;
  for (const Match* match : matches) {  // newest first inside each deck
    // The first match met for a deck name is its newest, so the lists of its older matches are
    // skipped.
    if (std::find(seen.begin(), seen.end(), match->deckName) != seen.end()) continue;
    seen.push_back(match->deckName);
    for (const DeckEntry& entry : match->deck) copies[entry.grpID] += entry.count;
  }
  Array list, records, curveRows;
  std::map<std::int64_t, std::int64_t> curve;  // mana value -> copies of spells
  for (const auto& [grpID, count] : copies) {
    const Card* card = history.card(grpID);
    // A grpID that the history has no card for is left out of the list, the curve and the records
    // alike.
    if (!card) continue;
    list.push_back(Object{{"grpID", integerValue(grpID)},
                          {"name", card->name},
                          {"count", integerValue(count)},
                          {"manaValue", integerValue(card->manaValue)}});
    // Lands stay in the list but not in the curve. Spells of equal mana value add up: 4 copies and
    // 3 copies at value 2 make one row of 7.
    if (card->type.find("Land") == std::string::npos) curve[card->manaValue] += count;
    records.push_back(cardRecord(*card, matches, history));
  }
  for (const auto& [manaValue, count] : curve) {
    curveRows.push_back(
        Object{{"manaValue", integerValue(manaValue)}, {"cards", integerValue(count)}});
  }
  AgentValue page = Object{{"deck", filter.deck ? deckReference(filter.deck->name) : "all"}};
  page.set("list", std::move(list));
  page.set("curve", std::move(curveRows));
  page.set("cards", std::move(records));
  return page;
}

}  // namespace

AgentValue dashboardValue(const WindowState& window, const History& history, std::int64_t now) {
  // Points into the history's own vector, so the history must stay unchanged while the builders
  // run.
  std::vector<const Match*> matches;
  for (const Match& match : history.matches()) {
    if (window.dashboardFilter.admits(match, now)) matches.push_back(&match);
  }
  AgentValue dashboard = Object{{"tab", textOf(window.tab)},
                                {"filter", filterValue(window.dashboardFilter)},
                                {"filterChoices", filterChoices(history)},
                                {"numbers", numbers(matches)},
                                {"statistics", statistics(matches)}};
  // The page needs the Deck tab and no game on show; otherwise the "deckPage" member is absent,
  // not empty.
  if (!window.showsGame && window.tab == AgentInput::Screen::deck) {
    dashboard.set("deckPage", deckPage(window.dashboardFilter, matches, history));
  }
  return dashboard;
}

}  // namespace pallax
