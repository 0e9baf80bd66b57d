// The stored match history that the application replays: cards, matches, games and turns,
// loaded once from the bundle's history.json and never changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/failure.h"
#include "wire/json_value.h"

namespace pallax {

/// One named part of a card with two faces, halves or an adventure.
struct CardPart {
  std::string name;
  std::string manaCost;
  std::string type;
  std::string text;
};

/// A distinct card of Arena's card database with all of its printings.
struct Card {
  std::int64_t grpID = 0;  ///< the lowest grpID of its printings
  std::string name;
  std::string manaCost;
  std::int64_t manaValue = 0;
  std::string colours;
  std::string type;
  std::string text;
  std::optional<std::int64_t> power;
  std::optional<std::int64_t> toughness;
  std::vector<std::int64_t> printings;  ///< every grpID of the card, lowest first
  std::vector<CardPart> parts;

  /// True when `needle` (already lower-case) is part of the name or of a part's name.
  bool nameContains(std::string_view needle) const;
};

/// The two players of a game, seen from the local player.
template <class T>
struct BothSides {
  T local{};
  T opponent{};
};

struct ZoneCounts {
  std::int64_t library = 0;
  std::int64_t hand = 0;
  std::int64_t battlefield = 0;
  std::int64_t graveyard = 0;
};

/// A card object in a zone of one turn.
struct CardObject {
  std::int64_t instanceID = 0;
  std::int64_t grpID = 0;
  std::string controller;  ///< "local" or "opponent"; empty in the hand
  bool tapped = false;
  std::optional<std::int64_t> power;
  std::optional<std::int64_t> toughness;
};

/// A card played, or an attacker declared, by one side.
struct TurnAction {
  std::string side;
  std::int64_t grpID = 0;
  std::optional<std::int64_t> instanceID;
};

/// The state of a game at the end of one turn, with what happened in it.
struct Turn {
  std::int64_t turnID = 0;
  std::string active;  ///< "local" or "opponent"
  BothSides<std::int64_t> life;
  BothSides<std::int64_t> poison;
  BothSides<ZoneCounts> counts;
  std::vector<CardObject> hand;  ///< the local player's hand
  std::vector<CardObject> board;
  std::vector<TurnAction> plays;
  std::vector<TurnAction> attacks;
  std::vector<std::string> events;
};

struct Game {
  std::int64_t gameID = 0;
  bool onPlay = false;
  std::string result;       ///< "won", "lost" or "draw"
  std::string ending;       ///< one of the catalogue's endings
  std::vector<Turn> turns;  ///< in replay order; turn numbers can have gaps

  const Turn* turn(std::int64_t turnID) const;
};

/// One card of a deck list.
struct DeckEntry {
  std::int64_t grpID = 0;
  std::int64_t count = 0;
};

struct Match {
  std::string matchID;
  std::string event;
  std::int64_t bestOf = 1;
  std::int64_t startedAt = 0;           ///< seconds since the epoch, UTC
  std::optional<std::string> deckName;  ///< none for a deck without a name
  std::vector<DeckEntry> deck;
  std::string colours;
  std::string player;
  std::string opponent;
  std::string opponentColours;
  std::string result;  ///< "won" or "lost"
  std::vector<Game> games;

  const Game* game(std::int64_t gameID) const;
  /// The ending of the match: that of its last game.
  std::string_view ending() const;
};

/// The whole history. Matches are kept in the order of the history sidebar: grouped by deck,
/// the deck with the newest match first, and the newest match first inside each deck.
class History {
 public:
  /// Reads the history file's text. Ages ("days" before today, "minute" of that day, UTC) are
  /// made absolute against `now` (seconds since the epoch); no date lies after `now`.
  static Outcome<History> parse(std::string_view text, std::int64_t now);
  /// Reads the file at `path`.
  static Outcome<History> load(const std::string& path, std::int64_t now);

  const std::vector<Match>& matches() const { return matches_; }
  const std::vector<Card>& cards() const { return cards_; }

  const Match* match(std::string_view matchID) const;
  /// The card that has `grpID` among its printings.
  const Card* card(std::int64_t grpID) const;
  /// Index of a match in `matches()`.
  std::size_t indexOf(const Match& match) const { return &match - matches_.data(); }

  /// The events of every match, in order of first appearance in the sidebar.
  std::vector<std::string> events() const;
  /// True when some match was played with the deck of this name (none: the unnamed deck).
  bool hasDeck(const std::optional<std::string>& name) const;

 private:
  std::vector<Card> cards_;  ///< by name
  std::vector<Match> matches_;
  std::unordered_map<std::int64_t, std::size_t> cardByGrpID_;
  std::unordered_map<std::string, std::size_t> matchByID_;
};

/// `text` in lower case (ASCII letters only; other bytes are kept as they are).
std::string lowerCase(std::string_view text);

/// The start of the UTC day that holds `seconds` (seconds since the epoch).
std::int64_t utcDayStart(std::int64_t seconds);

/// `seconds` since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string isoDate(std::int64_t seconds);

}  // namespace pallax
