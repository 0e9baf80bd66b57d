/*
 * Turns matches, turns and cards into JSON values, reading the history through const references
 * and keeping no state between calls. The public builders share the helpers of the unnamed
 * namespace for names, pairs of sides, zone counts and action rows, and they build on one another:
 * cardInTurnValue extends what cardValue gives, and turnValue reaches cardValue through cardText.
 * Card ids are resolved in the History; an unknown id still gets its row under a fallback name,
 * but no card text. Optional data is left out when absent, except for a deck's name, which becomes
 * null.
 */
#include "standin/records.h"

#include <algorithm>

namespace pallax {

namespace {

using Object = AgentValue::Object;
using Array = AgentValue::Array;

// The view points into the Card, or at a literal when the id has no card, so use it only while the
// history still holds that card. Callers can fill a name field without a check of their own.
std::string_view cardName(const History& history, std::int64_t grpID) {
  const Card* card = history.card(grpID);
  return card ? std::string_view(card->name) : std::string_view("Unknown card");
}

AgentValue sides(const BothSides<std::int64_t>& values) {
  return Object{{"local", integerValue(values.local)}, {"opponent", integerValue(values.opponent)}};
}

AgentValue zoneCounts(const ZoneCounts& counts) {
  return Object{{"library", integerValue(counts.library)},
                {"hand", integerValue(counts.hand)},
                {"battlefield", integerValue(counts.battlefield)},
                {"graveyard", integerValue(counts.graveyard)}};
}

AgentValue actions(const std::vector<TurnAction>& list, const History& history) {
  Array rows;
  for (const TurnAction& action : list) {
    AgentValue row = Object{{"side", action.side},
                            {"grpID", integerValue(action.grpID)},
                            {"name", cardName(history, action.grpID)}};
    // The key is there only when the action has an instance, so a reader must test for the key and
    // not for null.
    if (action.instanceID) row.set("instanceID", integerValue(*action.instanceID));
    rows.push_back(std::move(row));
  }
  return rows;
}

AgentValue cardObject(const CardObject& object, const History& history) {
  AgentValue row = Object{{"instanceID", integerValue(object.instanceID)},
                          {"grpID", integerValue(object.grpID)},
                          {"name", cardName(history, object.grpID)}};
  // An empty controller marks a card in the hand, as cardInTurnValue reads it too. Such a card
  // gets neither a controller nor a tapped state.
  if (!object.controller.empty()) {
    row.set("controller", object.controller);
    row.set("tapped", AgentValue::boolean(object.tapped));
  }
  if (object.power) row.set("power", integerValue(*object.power));
  if (object.toughness) row.set("toughness", integerValue(*object.toughness));
  return row;
}

// The text is compared exactly. A game whose result is neither "won" nor "lost" is therefore
// counted in neither number of matchRow, only in its "played": one game won, one lost and one with
// another result give 1, 1 and 3.
std::int64_t gamesWith(const Match& match, std::string_view result) {
  return std::count_if(match.games.begin(), match.games.end(),
                       [&](const Game& g) { return g.result == result; });
}

/// One sentence that sums a turn up.
std::string digest(const Match& match, const Turn& turn) {
  // Any value of active other than "local" is taken as the opponent's turn.
  std::string who = turn.active == "local" ? match.player : match.opponent;
  // Only a count of exactly 1 takes the singular, so none reads "0 plays". For players A and B,
  // one play and two attackers give "Turn 3, A's turn: 1 play, 2 attackers; life A 20, B 17."
  std::string text = "Turn " + std::to_string(turn.turnID) + ", " + who + "'s turn: ";
  text += std::to_string(turn.plays.size()) + (turn.plays.size() == 1 ? " play, " : " plays, ");
  text += std::to_string(turn.attacks.size()) +
          (turn.attacks.size() == 1 ? " attacker; " : " attackers; ");
  text += "life " + match.player + " " + std::to_string(turn.life.local) + ", " + match.opponent +
          " " + std::to_string(turn.life.opponent) + ".";
  return text;
}

/// The turns missing from the log between the turn before `turn` and `turn`.
AgentValue logGaps(const Game& game, const Turn& turn) {
  // Starting from 0 makes turn 1 the first one expected, so turns absent before the first stored
  // turn are reported as well: in a game stored from turn 3 on, turn 3 gets 1 and 2.
  std::int64_t previous = 0;
  for (const Turn& t : game.turns) {
    // The early exit relies on game.turns rising by turnID. With turns 1, 2 and 5 stored, turn 5
    // leaves previous at 2 and the loop below adds 3 and 4; turn 2 leaves it at 1 and nothing is
    // added.
    if (t.turnID >= turn.turnID) break;
    previous = t.turnID;
  }
  Array missing;
  for (std::int64_t id = previous + 1; id < turn.turnID; ++id) missing.push_back(integerValue(id));
  return missing;
}

/// The text of each distinct card on the board or in the hand, by name.
AgentValue cardText(const Turn& turn, const History& history) {
  std::vector<const Card*> cards;
  // Pointers are compared, not names, so copies of a card share one entry when the history returns
  // the same Card for them. An id without a card is skipped, as there is no text to give.
  auto add = [&](const CardObject& object) {
    const Card* card = history.card(object.grpID);
    if (card && std::find(cards.begin(), cards.end(), card) == cards.end()) cards.push_back(card);
  };
  std::for_each(turn.board.begin(), turn.board.end(), add);
  std::for_each(turn.hand.begin(), turn.hand.end(), add);
  // Without the sort, board cards would come before hand cards in the order of the turn. Cards of
  // equal name have no fixed order among themselves.
  std::sort(cards.begin(), cards.end(),
            [](const Card* a, const Card* b) { return a->name < b->name; });
  Array texts;
  for (const Card* card : cards) texts.push_back(cardValue(*card));
  return texts;
}

/// The events of `game` whose sentence names the card or one of its parts.
AgentValue eventsNaming(const Card& card, const Game& game) {
  // The views borrow their text from the card, which must stay alive during the call. Part names
  // are searched as well, so a sentence that uses just one part's name is still found.
  std::vector<std::string_view> names{card.name};
  for (const CardPart& part : card.parts) names.push_back(part.name);
  Array events;
  for (const Turn& turn : game.turns) {
    for (const std::string& sentence : turn.events) {
      // This is a substring search that heeds capital letters. It stops at the first name found,
      // so a sentence that names both the card and a part is added once.
      bool names_card = std::any_of(names.begin(), names.end(), [&](std::string_view name) {
        return sentence.find(name) != std::string::npos;
      });
      if (names_card) {
        events.push_back(Object{{"turnID", integerValue(turn.turnID)}, {"text", sentence}});
      }
    }
  }
  return events;
}

}  // namespace

// The key is written in both cases. An empty name would stay a string, distinct from the null of
// an absent one.
AgentValue deckReference(const std::optional<std::string>& name) {
  return Object{{"name", name ? AgentValue(*name) : AgentValue()}};
}

AgentValue matchRow(const Match& match) {
  return Object{{"matchID", match.matchID},
                {"startedAt", isoDate(match.startedAt)},
                {"event", match.event},
                {"deck", deckReference(match.deckName)},
                {"opponent", match.opponent},
                {"result", match.result},
                {"ending", match.ending()},
                {"games", Object{{"won", integerValue(gamesWith(match, "won"))},
                                 {"lost", integerValue(gamesWith(match, "lost"))},
                                 {"played", integerValue(std::ssize(match.games))}}},
                {"colours", Object{{"local", match.colours}, {"opponent", match.opponentColours}}}};
}

AgentValue matchValue(const Match& match, const History& history) {
  Array cards;
  // The size adds up copies, not entries: two entries with counts 4 and 20 give two rows and a
  // size of 24.
  std::int64_t size = 0;
  for (const DeckEntry& entry : match.deck) {
    // An unknown card is given a mana value of 0, the same as a card that really has 0; only the
    // fallback name from cardName tells them apart.
    const Card* card = history.card(entry.grpID);
    cards.push_back(Object{{"grpID", integerValue(entry.grpID)},
                           {"name", cardName(history, entry.grpID)},
                           {"count", integerValue(entry.count)},
                           {"manaValue", integerValue(card ? card->manaValue : 0)}});
    size += entry.count;
  }
  // The deck starts as the same object that matchRow gives, so its name is found in the same place
  // in both forms; the list and size are added to it.
  AgentValue deck = deckReference(match.deckName);
  deck.set("cards", std::move(cards));
  deck.set("size", integerValue(size));
  Array games;
  for (const Game& game : match.games) {
    // "turns" counts stored turns while "lastTurnID" is an id, so they differ when the log has
    // gaps: turns 1, 2 and 5 give 3 and 5. The test for empty is needed because back() on an empty
    // vector is undefined; such a game gives 0 for both.
    games.push_back(
        Object{{"gameID", integerValue(game.gameID)},
               {"result", game.result},
               {"ending", game.ending},
               {"onPlay", AgentValue::boolean(game.onPlay)},
               {"turns", integerValue(std::ssize(game.turns))},
               {"lastTurnID", integerValue(game.turns.empty() ? 0 : game.turns.back().turnID)}});
  }
  AgentValue value = Object{
      {"matchID", match.matchID},
      {"event", match.event},
      {"startedAt", isoDate(match.startedAt)},
      {"bestOf", integerValue(match.bestOf)},
      {"result", match.result},
      {"ending", match.ending()},
      {"players",
       Object{{"local", Object{{"name", match.player}, {"colours", match.colours}}},
              {"opponent", Object{{"name", match.opponent}, {"colours", match.opponentColours}}}}}};
  value.set("deck", std::move(deck));
  value.set("games", std::move(games));
  return value;
}

// Gives zone counts in place of card objects, and needs no Game because it reports no log gaps.
// The counts stand under "cards" here but under "counts" in turnValue, so a reader of one form
// can't be used unchanged on the other.
AgentValue outlineRow(const Turn& turn, const History& history) {
  return Object{{"turnID", integerValue(turn.turnID)},
                {"active", turn.active},
                {"life", sides(turn.life)},
                {"cards", Object{{"local", zoneCounts(turn.counts.local)},
                                 {"opponent", zoneCounts(turn.counts.opponent)}}},
                {"plays", actions(turn.plays, history)},
                {"attacks", actions(turn.attacks, history)},
                {"events", Array(turn.events.begin(), turn.events.end())}};
}

// The turn must belong to the game and the game to the match; nothing here checks it. The digest
// takes the players' names from the match and logGaps compares the turn with its neighbours in the
// game, so a mixed set would give false values without failing.
AgentValue turnValue(const Match& match, const Game& game, const Turn& turn,
                     const History& history) {
  Array board, hand;
  for (const CardObject& object : turn.board) board.push_back(cardObject(object, history));
  for (const CardObject& object : turn.hand) hand.push_back(cardObject(object, history));
  AgentValue value = Object{{"matchID", match.matchID},
                            {"gameID", integerValue(game.gameID)},
                            {"turnID", integerValue(turn.turnID)},
                            {"active", turn.active},
                            {"life", sides(turn.life)},
                            {"poison", sides(turn.poison)},
                            {"counts", Object{{"local", zoneCounts(turn.counts.local)},
                                              {"opponent", zoneCounts(turn.counts.opponent)}}},
                            {"digest", digest(match, turn)}};
  // The larger members are moved in; an initializer list would copy them.
  value.set("board", std::move(board));
  value.set("hand", std::move(hand));
  value.set("plays", actions(turn.plays, history));
  value.set("attacks", actions(turn.attacks, history));
  value.set("events", Array(turn.events.begin(), turn.events.end()));
  value.set("cardText", cardText(turn, history));
  value.set("logGaps", logGaps(game, turn));
  return value;
}

// The result stands alone, serves as an entry of cardText and is the base of cardInTurnValue, so a
// key added here appears in all three.
AgentValue cardValue(const Card& card) {
  Array printings, parts;
  for (std::int64_t grpID : card.printings) printings.push_back(integerValue(grpID));
  for (const CardPart& part : card.parts) {
    parts.push_back(Object{{"name", part.name},
                           {"manaCost", part.manaCost},
                           {"type", part.type},
                           {"text", part.text}});
  }
  AgentValue value = Object{{"grpID", integerValue(card.grpID)},
                            {"name", card.name},
                            {"manaCost", card.manaCost},
                            {"manaValue", integerValue(card.manaValue)},
                            {"colours", card.colours},
                            {"type", card.type},
                            {"text", card.text}};
  // Leaving the key out tells a card without power from a card whose power is 0.
  if (card.power) value.set("power", integerValue(*card.power));
  if (card.toughness) value.set("toughness", integerValue(*card.toughness));
  value.set("printings", std::move(printings));
  value.set("parts", std::move(parts));
  return value;
}

// Name, text and grpID come from the card, while the object adds its instance and its state in the
// turn. Their grpIDs are not compared, so the caller must pass a pair that belongs together.
AgentValue cardInTurnValue(const Card& card, const CardObject& object, const Match& match,
                           const Game& game, const Turn& turn) {
  AgentValue value = cardValue(card);
  value.set("matchID", match.matchID);
  value.set("gameID", integerValue(game.gameID));
  value.set("turnID", integerValue(turn.turnID));
  value.set("instanceID", integerValue(object.instanceID));
  if (object.controller.empty()) {
    value.set("zone", "hand");
  } else {
    // The object's power and toughness go into this nested value so that they don't replace the
    // card's own at the top level: a 2/2 card that is 4/4 in this turn shows 2 there and 4 here.
    AgentValue battlefield =
        Object{{"controller", object.controller}, {"tapped", AgentValue::boolean(object.tapped)}};
    if (object.power) battlefield.set("power", integerValue(*object.power));
    if (object.toughness) battlefield.set("toughness", integerValue(*object.toughness));
    value.set("zone", "battlefield");
    value.set("battlefield", std::move(battlefield));
  }
  // The whole game is searched, so events before and after this turn are included, each with its
  // own turnID.
  value.set("events", eventsNaming(card, game));
  return value;
}

}  // namespace pallax
