// The application's answers: one tool request in, one reply value or failure out, read from
// the history and the window, which the navigate_ tools change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/failure.h"
#include "standin/history.h"
#include "standin/window.h"
#include "tools/catalogue.h"
#include "wire/json_value.h"
#include "wire/relay_records.h"
#include "wire/tool_arguments.h"

namespace pallax {

/// One tool request as the answers read it: a missing input counts as {}.
struct ToolCall {
  AgentTool tool = AgentTool::fetchState;
  AgentInput input;
  std::optional<AgentTurnAddress> turn;
};

class Answers {
 public:
  /// Seconds since the epoch; the dashboard's periods are taken from it.
  using Clock = std::function<std::int64_t()>;

  /// Answers from `history` (which must outlive this) for the application of the bundle at
  /// `bundlePath`, whose command the setup tools name.
  Answers(const History& history, std::string bundlePath, Clock clock = {});

  /// The value of one call: {"data": ...}, with a "navigation" receipt from the navigate_
  /// tools, or a failure with a snake_case code. A failed call changes nothing.
  Outcome<AgentValue> answer(const ToolCall& call);

  const WindowState& window() const { return window_; }

 private:
  using Handler = Outcome<AgentValue> (Answers::*)(const ToolCall& call, bool navigate);
  static Handler handlerOf(AgentToolGroup group);

  Outcome<AgentValue> matches(const ToolCall& call, bool navigate);
  Outcome<AgentValue> match(const ToolCall& call, bool navigate);
  Outcome<AgentValue> game(const ToolCall& call, bool navigate);
  Outcome<AgentValue> turn(const ToolCall& call, bool navigate);
  Outcome<AgentValue> card(const ToolCall& call, bool navigate);
  Outcome<AgentValue> cards(const ToolCall& call, bool navigate);
  Outcome<AgentValue> step(const ToolCall& call, bool navigate);
  Outcome<AgentValue> state(const ToolCall& call, bool navigate);
  Outcome<AgentValue> view(const ToolCall& call, bool navigate);
  Outcome<AgentValue> setup(const ToolCall& call, bool navigate);

  /// One page of a game's turn outline.
  Outcome<AgentValue> gamePage(const Match& match, const Game& game, const AgentInput& input);
  std::int64_t now() const { return clock_(); }

  const History& history_;
  std::string commandPath_;
  Clock clock_;
  WindowState window_;
};

/// The receipt of a navigation: the parts of the window's state that differ between `before`
/// and `after` (both fetch_state values), and the screen after it.
AgentValue navigationReceipt(const AgentValue& before, const AgentValue& after);

}  // namespace pallax
