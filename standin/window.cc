/*
 * Keeps a window's state as a value, changes it on request and writes it as JSON. applyView edits
 * a copy and puts it in place only after its checks have passed, so its helpers may change that
 * copy before they fail. showScreen and showTurn switch between dashboard and replay and count the
 * steps. The history filter decides both which matches are listed and which of two fold maps is in
 * use, so code that reads folds and code that writes them must choose the map alike. The selection
 * is kept as ids, which are looked up in the history when the turn list is written.
 */
#include "standin/window.h"

#include <algorithm>

#include "standin/dashboard.h"
#include "standin/records.h"

namespace pallax {

namespace {

using Object = AgentValue::Object;
using Array = AgentValue::Array;

const AgentFailure kUnknownDeck{"unknown_deck",
                                "No stored match has a deck of this name. Use a deck name as "
                                "fetch_state gives it."};
const AgentFailure kUnknownEvent{
    "unknown_event",
    "No stored match was played in this event. Use an event from filterChoices.events."};
const AgentFailure kNoGame{"no_game",
                           "Pallax shows no game to play. Show a match, game or turn first."};

AgentValue inspectorValue(const std::optional<InspectedCard>& card, const History& history) {
  if (!card) return Object{{"state", "closed"}};
  AgentValue value = Object{{"state", "open"}, {"grpID", integerValue(card->grpID)}};
  // There is no fallback name here: when the history doesn't know the card, the key is left out.
  if (const Card* known = history.card(card->grpID)) value.set("name", known->name);
  // An instanceID marks a card object of a turn. The other three ids are then dereferenced without
  // a test, so code that sets instanceID must set them too; an empty one would be undefined
  // behaviour.
  if (card->instanceID) {
    value.set("matchID", *card->matchID);
    value.set("gameID", integerValue(*card->gameID));
    value.set("turnID", integerValue(*card->turnID));
    value.set("instanceID", integerValue(*card->instanceID));
  }
  return value;
}

// With nothing selected this is an empty object. showScreen leaves the ids in place, so a
// selection here doesn't mean that a game is on screen.
AgentValue selectionValue(const WindowState& window) {
  AgentValue selection = AgentValue::emptyObject();
  if (window.matchID) selection.set("matchID", *window.matchID);
  if (window.gameID) selection.set("gameID", integerValue(*window.gameID));
  if (window.turnID) selection.set("turnID", integerValue(*window.turnID));
  return selection;
}

AgentValue turnIDs(const WindowState& window, const History& history) {
  Array ids;
  // Each lookup runs only if the one before it succeeded. An id that is unset or not found gives
  // an empty list, not a failure.
  const Match* match = window.matchID ? history.match(*window.matchID) : nullptr;
  const Game* game = match && window.gameID ? match->game(*window.gameID) : nullptr;
  if (game) {
    for (const Turn& turn : game->turns) ids.push_back(integerValue(turn.turnID));
  }
  return ids;
}

/// The decks of the history list as it shows, with their folds and numbers of matches.
AgentValue decksValue(const WindowState& window, const History& history) {
  const auto& folds = window.history.active() ? window.filteredFolds : window.storedFolds;
  Array decks;
  std::optional<std::string> current;
  std::int64_t count = 0;
  // Writes out the run of matches gathered so far. The count test matters for the call after the
  // loop, which runs even when no match was listed. A deck without an entry in the map is open,
  // and find is used so that reading adds none.
  auto close = [&] {
    if (count == 0) return;
    auto fold = folds.find(current);
    AgentValue deck = deckReference(current);
    deck.set("state", textOf(fold == folds.end() ? AgentInput::Fold::open : fold->second));
    deck.set("matches", integerValue(count));
    decks.push_back(std::move(deck));
  };
  for (const Match* match : window.history.apply(history)) {
    // Matches are grouped by runs of equal deckName, the nameless ones included, so a deck's
    // matches must stand together: A, A, B gives A with 2 and B with 1, but A, B, A would give
    // three entries. The run must be closed before current is overwritten, because close reads it.
    if (count > 0 && match->deckName != current) {
      close();
      count = 0;
    }
    current = match->deckName;
    ++count;
  }
  close();
  return decks;
}

// Deck and event each have three cases: absent keeps the present filter, a name replaces it once
// it is found in the history, and the other alternative clears it. An unknown event is noticed
// after the deck may have been changed, so the caller must pass a copy and drop it on failure.
std::optional<AgentFailure> setDashboardFilter(WindowState& window,
                                               const AgentInput::DashboardFilter& filter,
                                               const History& history) {
  if (filter.deck) {
    if (const auto* deck = std::get_if<AgentInput::DeckName>(&*filter.deck)) {
      if (!history.hasDeck(deck->name)) return kUnknownDeck;
      window.dashboardFilter.deck = *deck;
    } else {
      window.dashboardFilter.deck.reset();
    }
  }
  if (filter.event) {
    if (const auto* event = std::get_if<AgentInput::DashboardFilter::EventName>(&*filter.event)) {
      auto events = history.events();
      if (std::find(events.begin(), events.end(), event->name) == events.end()) {
        return kUnknownEvent;
      }
      window.dashboardFilter.event = event->name;
    } else {
      window.dashboardFilter.event.reset();
    }
  }
  if (filter.period) window.dashboardFilter.period = *filter.period;
  return std::nullopt;
}

void showScreen(WindowState& window, AgentInput::Screen tab) {
  // Asking for the tab that already shows changes nothing, so autoplay is not paused and no step
  // is counted.
  if (!window.showsGame && window.tab == tab) return;
  window.showsGame = false;
  window.tab = tab;
  window.autoplay = AgentInput::AutoplayState::paused;
  // The count stays at 100 once it gets there. The template argument is needed because 100 is an
  // int and std::min wants both arguments of one type.
  window.screenSteps = std::min<std::int64_t>(window.screenSteps + 1, 100);
}

}  // namespace

// Absent fields become the defaults, so the result is a whole filter and not a change to an
// earlier one.
HistoryFilter HistoryFilter::of(const AgentInput& input) {
  return {input.query.value_or(""), input.result.value_or(AgentInput::ResultFilter::all),
          input.ending};
}

// This must cover each condition that admits tests; otherwise a filtered list would use the stored
// folds.
bool HistoryFilter::active() const {
  return !query.empty() || result != AgentInput::ResultFilter::all || ending.has_value();
}

bool HistoryFilter::admits(const Match& match) const {
  if (result != AgentInput::ResultFilter::all && match.result != textOf(result)) return false;
  if (ending && match.ending() != *ending) return false;
  if (query.empty()) return true;
  std::string needle = lowerCase(query);
  // A match without a deck name can be found by its opponent alone; the test of deckName also
  // guards the dereference.
  return lowerCase(match.opponent).find(needle) != std::string::npos ||
         (match.deckName && lowerCase(*match.deckName).find(needle) != std::string::npos);
}

// The pointers refer to the elements that history.matches() gives and must not be used after those
// are gone.
std::vector<const Match*> HistoryFilter::apply(const History& history) const {
  std::vector<const Match*> listed;
  for (const Match& match : history.matches()) {
    if (admits(match)) listed.push_back(&match);
  }
  return listed;
}

bool DashboardFilterState::admits(const Match& match, std::int64_t now) const {
  if (deck && match.deckName != deck->name) return false;
  if (event && match.event != *event) return false;
  constexpr std::int64_t kDay = 24 * 60 * 60;
  // Today is one of the days counted, hence 6 and 29 and not 7 and 30: last7Days begins 6 * 86400
  // = 518400 seconds before the start of today. Each period sets only a lower bound.
  std::int64_t today = utcDayStart(now);
  switch (period) {
    case AgentInput::Period::all:
      return true;
    case AgentInput::Period::today:
      return match.startedAt >= today;
    case AgentInput::Period::last7Days:
      return match.startedAt >= today - 6 * kDay;
    case AgentInput::Period::last30Days:
      return match.startedAt >= today - 29 * kDay;
  }
  return true;
}

void WindowState::showTurn(const Match& match, const Game& game, std::optional<std::int64_t> turn) {
  // A game without turns leaves turnID empty. A turn that is passed in is not looked up in the
  // game, so the caller must give one that exists.
  if (!turn && !game.turns.empty()) turn = game.turns.back().turnID;
  // This must be tested before showsGame is set: going from the dashboard to a replay is a step,
  // going from one turn to another is not.
  if (!showsGame) screenSteps = std::min<std::int64_t>(screenSteps + 1, 100);
  showsGame = true;
  matchID = match.matchID;
  gameID = game.gameID;
  turnID = turn;
  inspector.reset();
}

void WindowState::showMatch(const Match& match) {
  // Going on would throw away the game and turn now selected and jump back to the first game.
  if (showsGame && matchID == match.matchID) return;  // the match already shows
  // front() needs at least one game. Without one, the earlier game and turn ids are cleared so
  // that they aren't read as part of this match, and applyView then refuses to play.
  if (match.games.empty()) {
    showsGame = true;
    matchID = match.matchID;
    gameID.reset();
    turnID.reset();
    inspector.reset();
    return;
  }
  showTurn(match, match.games.front(), std::nullopt);
}

void WindowState::setHistoryFilter(HistoryFilter filter) {
  // The comparison has to come before the old filter is overwritten. Setting an equal filter keeps
  // the folds, and storedFolds are left alone in either case.
  if (!(filter == history)) filteredFolds.clear();
  history = std::move(filter);
  historySidebar = AgentInput::Visibility::shown;
}

std::optional<AgentFailure> WindowState::applyView(const AgentInput& input, const History& source) {
  WindowState next = *this;
  if (input.screen) showScreen(next, *input.screen);
  if (input.dashboardFilter) {
    if (auto failure = setDashboardFilter(next, *input.dashboardFilter, source)) return failure;
  }
  // This runs after the dashboard filter, so the shown deck wins over a deck given there in the
  // same call, while that filter's event and period stay.
  if (input.shownDeck) {
    if (!source.hasDeck(input.shownDeck->name)) return kUnknownDeck;
    showScreen(next, AgentInput::Screen::deck);
    next.dashboardFilter.deck = *input.shownDeck;
  }
  if (input.autoplay) {
    bool playing = *input.autoplay == AgentInput::AutoplayState::playing;
    // The test looks at the copy, so a call that also sets a screen can't start playing:
    // showScreen has already left the game. Pausing is accepted on any screen.
    if (playing && !(next.showsGame && next.gameID)) return kNoGame;
    next.autoplay = *input.autoplay;
  }
  if (input.autoplaySpeed) next.autoplaySpeed = *input.autoplaySpeed;
  if (input.historySidebar) next.historySidebar = *input.historySidebar;
  if (input.turnList) next.turnList = *input.turnList;
  if (input.deck) {
    if (!source.hasDeck(input.deck->name)) return kUnknownDeck;
    // The same test as in decksValue picks the map, so the new fold shows in the next output, and
    // a fold set under a filter doesn't touch the stored one.
    auto& folds = next.history.active() ? next.filteredFolds : next.storedFolds;
    folds[input.deck->name] = input.deck->state;
  }
  // The value of the field is not read: its presence closes the inspector.
  if (input.cardInspector) next.inspector.reset();
  *this = std::move(next);
  return std::nullopt;
}

AgentValue WindowState::value(const History& source, std::int64_t now) const {
  AgentValue filters = Object{{"result", textOf(history.result)}};
  if (history.ending) filters.set("ending", *history.ending);
  // turnID survives a return to the dashboard, so showsGame must be tested too, or the turn list
  // would be called visible with no replay on screen.
  bool turnShows = showsGame && turnID.has_value();
  return Object{{"screen", showsGame ? "game" : "dashboard"},
                {"screenSteps", integerValue(screenSteps)},
                {"dashboard", dashboardValue(*this, source, now)},
                {"autoplay", Object{{"state", textOf(autoplay)}, {"speed", textOf(autoplaySpeed)}}},
                {"selection", selectionValue(*this)},
                {"turnIDs", turnIDs(*this, source)},
                {"search", history.query},
                {"filters", std::move(filters)},
                {"decks", decksValue(*this, source)},
                {"historySidebar", textOf(historySidebar)},
                {"turnList",
                 Object{{"setting", textOf(turnList)},
                        {"visible", AgentValue::boolean(
                                        turnShows && turnList == AgentInput::Visibility::shown)}}},
                {"cardInspector", inspectorValue(inspector, source)},
                {"settingsWindow", settingsOpen ? "open" : "closed"},
                {"frontWindow", settingsInFront ? "settings" : "replay"}};
}

}  // namespace pallax
