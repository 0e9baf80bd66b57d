// The state of the application's window, the changes the navigate_ tools make to it, and its
// JSON form. The window is a plain value: a preview of a change is a change made to a copy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "standin/history.h"
#include "wire/json_value.h"
#include "wire/tool_arguments.h"

namespace pallax {

/// The search text and the filters of the history list.
struct HistoryFilter {
  std::string query;
  AgentInput::ResultFilter result = AgentInput::ResultFilter::all;
  std::optional<std::string> ending;

  /// The filter that a call's query, result and ending ask for.
  static HistoryFilter of(const AgentInput& input);
  bool active() const;
  /// True when the match shows in the list: the deck name or the opponent's name contains the
  /// query (capital and small letters alike, spaces counted), and result and ending match.
  bool admits(const Match& match) const;
  /// The matches that show, in sidebar order.
  std::vector<const Match*> apply(const History& history) const;

  friend bool operator==(const HistoryFilter&, const HistoryFilter&) = default;
};

/// The filter of the dashboard. An absent deck or event means each deck or each event.
struct DashboardFilterState {
  std::optional<AgentInput::DeckName> deck;
  std::optional<std::string> event;
  AgentInput::Period period = AgentInput::Period::all;

  /// True when the match counts on the dashboard at `now` (seconds since the epoch).
  bool admits(const Match& match, std::int64_t now) const;
};

/// The card that the card inspector shows: by grpID alone, or a card object of a turn.
struct InspectedCard {
  std::int64_t grpID = 0;
  std::optional<std::string> matchID;
  std::optional<std::int64_t> gameID;
  std::optional<std::int64_t> turnID;
  std::optional<std::int64_t> instanceID;
};

struct WindowState {
  bool showsGame = false;  ///< the replay of a game, else the dashboard
  AgentInput::Screen tab = AgentInput::Screen::dashboard;  ///< the dashboard's tab
  std::int64_t screenSteps = 1;  ///< how many screens the history of screens holds
  std::optional<std::string> matchID;
  std::optional<std::int64_t> gameID;
  std::optional<std::int64_t> turnID;
  DashboardFilterState dashboardFilter;
  HistoryFilter history;
  /// Deck folds stored by clicks while no search and no filter is set, and the folds that
  /// hold while one is set (every deck open until changed; forgotten when the filter changes).
  std::map<std::optional<std::string>, AgentInput::Fold> storedFolds;
  std::map<std::optional<std::string>, AgentInput::Fold> filteredFolds;
  AgentInput::Visibility historySidebar = AgentInput::Visibility::shown;
  AgentInput::Visibility turnList = AgentInput::Visibility::shown;
  AgentInput::AutoplayState autoplay = AgentInput::AutoplayState::paused;
  AgentInput::Speed autoplaySpeed = AgentInput::Speed::normal;
  std::optional<InspectedCard> inspector;
  bool settingsOpen = false;
  bool settingsInFront = false;

  /// Shows a game at a turn (the game's last turn when none is given); closes the inspector.
  void showTurn(const Match& match, const Game& game, std::optional<std::int64_t> turnID);
  /// Shows a match as a click on its row: its first game at that game's last turn.
  void showMatch(const Match& match);
  /// Sets the search text and filters of the history list and shows the history sidebar.
  void setHistoryFilter(HistoryFilter filter);
  /// Applies the view group's fields of `input` (screen, dashboard filter, shown deck,
  /// autoplay, sidebars, deck fold, inspector). On a failure nothing is changed.
  std::optional<AgentFailure> applyView(const AgentInput& input, const History& history);

  /// The JSON form that fetch_state gives, at `now` (seconds since the epoch).
  AgentValue value(const History& history, std::int64_t now) const;
};

}  // namespace pallax
