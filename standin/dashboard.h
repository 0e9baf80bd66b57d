// The dashboard of the window: its filter, numbers and statistics of the full games, and the
// deck page while its Deck tab shows.
#pragma once

#include <cstdint>

#include "standin/history.h"
#include "standin/window.h"
#include "wire/json_value.h"

namespace pallax {

/// The dashboard as the window shows it at `now` (seconds since the epoch). Its tab is named
/// as the screen argument names it, "dashboard" or "deck", so that it can be sent back.
AgentValue dashboardValue(const WindowState& window, const History& history, std::int64_t now);

}  // namespace pallax
