// The JSON forms in which the application answers with the records of its history.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "standin/history.h"
#include "wire/json_value.h"

namespace pallax {

/// A JSON integer.
inline AgentValue integerValue(std::int64_t value) { return AgentValue::integer(value); }

/// A deck as the window names it: {"name": N}, or {"name": null} for the deck of the matches
/// with no name. The tools take a deck in the same form, so a deck read here can be sent back.
AgentValue deckReference(const std::optional<std::string>& name);

/// One row of the history list.
AgentValue matchRow(const Match& match);
/// A match with its players, deck list and games.
AgentValue matchValue(const Match& match, const History& history);
/// One row of a game's turn outline.
AgentValue outlineRow(const Turn& turn, const History& history);
/// A turn's board, local hand, counts, events, digest, card text and log gaps.
AgentValue turnValue(const Match& match, const Game& game, const Turn& turn,
                     const History& history);
/// A card's text and parts, with its printings.
AgentValue cardValue(const Card& card);
/// A card of a turn: `cardValue`, its values in that turn, and the events of its game that
/// name it. `object` is the card object in that turn.
AgentValue cardInTurnValue(const Card& card, const CardObject& object, const Match& match,
                           const Game& game, const Turn& turn);

}  // namespace pallax
