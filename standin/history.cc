/*
 * Turns the text of the match history into sorted vectors with lookup tables. History::load()
 * reads the file and passes its text to History::parse(), which walks the JSON with one shared
 * Reader, checks that reader's error once, sorts, and then fills the tables. That order matters,
 * because the tables hold positions in the sorted vectors. Lookups return pointers into those
 * vectors, or null when nothing matches, so a pointer must not outlive its History.
 */
#include "standin/history.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "wire/json_reader.h"

namespace pallax {

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;

/// Reads members of the history file's objects. The first missing or mistyped member is kept
/// and the reading goes on with defaults, so that one check at the end reports it.
class Reader {
 public:
  std::string text(const AgentValue& object, std::string_view key) {
    const AgentValue* member = object.find(key);
    if (member && member->asString()) return *member->asString();
    fail(key);
    return {};
  }
  // A missing member and a null one both mean none; a member of another type is recorded as an
  // error.
  std::optional<std::string> optionalText(const AgentValue& object, std::string_view key) {
    const AgentValue* member = object.find(key);
    if (!member || member->isNull()) return std::nullopt;
    if (!member->asString()) fail(key);
    return member->asString() ? std::optional(*member->asString()) : std::nullopt;
  }
  std::int64_t integer(const AgentValue& object, std::string_view key) {
    const AgentValue* member = object.find(key);
    if (member && member->asInteger()) return *member->asInteger();
    fail(key);
    return 0;
  }
  // A missing member means none, but there is no exemption for null as in optionalText().
  std::optional<std::int64_t> optionalInteger(const AgentValue& object, std::string_view key) {
    const AgentValue* member = object.find(key);
    if (!member) return std::nullopt;
    if (!member->asInteger()) fail(key);
    return member->asInteger();
  }
  bool boolean(const AgentValue& object, std::string_view key) {
    const AgentValue* member = object.find(key);
    if (member && member->asBoolean()) return *member->asBoolean();
    fail(key);
    return false;
  }
  /// The elements of an array member; a missing member is an empty array.
  const AgentValue::Array& array(const AgentValue& object, std::string_view key) {
    // Static, because the function returns a reference that must stay valid after the call.
    static const AgentValue::Array kNone;
    const AgentValue* member = object.find(key);
    if (!member) return kNone;
    if (!member->asArray()) fail(key);
    return member->asArray() ? *member->asArray() : kNone;
  }
  // On failure it hands back a shared empty object, so callers can go on reading members from it.
  // Their failures do not hide the cause: if "counts" is missing, the error stays "counts", not
  // "library".
  const AgentValue& object(const AgentValue& object, std::string_view key) {
    static const AgentValue kEmpty = AgentValue::emptyObject();
    const AgentValue* member = object.find(key);
    if (member && member->asObject()) return *member;
    fail(key);
    return kEmpty;
  }
  // Passes this same reader to `read` for each element, so an error deep inside a nested list
  // reaches the one check in History::parse().
  template <class T, class Read>
  std::vector<T> list(const AgentValue& object, std::string_view key, Read read) {
    std::vector<T> items;
    for (const AgentValue& element : array(object, key)) items.push_back(read(*this, element));
    return items;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  // Keeps the first key and ignores later ones. The key is stored without its path, so the message
  // does not tell which element was at fault.
  void fail(std::string_view key) {
    if (!error_) error_ = std::string(key);
  }
  std::optional<std::string> error_;
};

// Members are read in the order written here, which decides the key that is reported when several
// are wrong.
Card readCard(Reader& r, const AgentValue& v) {
  Card card{.grpID = r.integer(v, "grpID"),
            .name = r.text(v, "name"),
            .manaCost = r.text(v, "manaCost"),
            .manaValue = r.integer(v, "manaValue"),
            .colours = r.text(v, "colours"),
            .type = r.text(v, "type"),
            .text = r.text(v, "text"),
            .power = r.optionalInteger(v, "power"),
            .toughness = r.optionalInteger(v, "toughness"),
            .printings = {},
            .parts = {}};
  for (const AgentValue& printing : r.array(v, "printings")) {
    card.printings.push_back(printing.asInteger().value_or(0));
  }
  std::sort(card.printings.begin(), card.printings.end());
  // Makes sure the card's own grpID is among its printings, so that the lookup table finds it:
  // grpID 10 with printings 12 and 15 becomes 10, 12, 15.
  if (card.printings.empty() || card.printings.front() != card.grpID) {
    card.printings.insert(card.printings.begin(), card.grpID);
  }
  card.parts = r.list<CardPart>(v, "parts", [](Reader& p, const AgentValue& part) {
    return CardPart{p.text(part, "name"), p.text(part, "manaCost"), p.text(part, "type"),
                    p.text(part, "text")};
  });
  return card;
}

// Here `read` receives the object and a key, unlike the callbacks of Reader::list(), which receive
// the element itself. That lets readCounts() and a plain integer read share this function.
template <class T, class Read>
BothSides<T> readSides(Reader& r, const AgentValue& v, std::string_view key, Read read) {
  const AgentValue& sides = r.object(v, key);
  return {read(r, sides, "local"), read(r, sides, "opponent")};
}

ZoneCounts readCounts(Reader& r, const AgentValue& v, std::string_view key) {
  const AgentValue& c = r.object(v, key);
  return {r.integer(c, "library"), r.integer(c, "hand"), r.integer(c, "battlefield"),
          r.integer(c, "graveyard")};
}

// The values are positional and must follow the field order of CardObject. A missing controller
// becomes empty and a missing "tapped" false, but a mistyped one of either is an error.
CardObject readObject(Reader& r, const AgentValue& v) {
  return {r.integer(v, "instanceID"),
          r.integer(v, "grpID"),
          r.optionalText(v, "controller").value_or(""),
          v.find("tapped") ? r.boolean(v, "tapped") : false,
          r.optionalInteger(v, "power"),
          r.optionalInteger(v, "toughness")};
}

TurnAction readAction(Reader& r, const AgentValue& v) {
  return {r.text(v, "side"), r.integer(v, "grpID"), r.optionalInteger(v, "instanceID")};
}

// Positional as well: the order must match the fields of Turn, where neighbours such as life and
// poison, or plays and attacks, have the same type and could be swapped without a compiler
// message.
Turn readTurn(Reader& r, const AgentValue& v) {
  auto integerOf = [](Reader& s, const AgentValue& o, std::string_view k) {
    return s.integer(o, k);
  };
  return {r.integer(v, "turnID"),
          r.text(v, "active"),
          readSides<std::int64_t>(r, v, "life", integerOf),
          readSides<std::int64_t>(r, v, "poison", integerOf),
          readSides<ZoneCounts>(r, v, "counts", readCounts),
          r.list<CardObject>(v, "hand", readObject),
          r.list<CardObject>(v, "board", readObject),
          r.list<TurnAction>(v, "plays", readAction),
          r.list<TurnAction>(v, "attacks", readAction),
          r.list<std::string>(v, "events", [](Reader&, const AgentValue& e) {
            return e.asString() ? *e.asString() : std::string();
          })};
}

Game readGame(Reader& r, const AgentValue& v) {
  Game game{r.integer(v, "gameID"), r.boolean(v, "onPlay"), r.text(v, "result"),
            r.text(v, "ending"), r.list<Turn>(v, "turns", readTurn)};
  // Code that takes the last turn as the highest-numbered one, such as the dashboard's turn
  // average, relies on this order.
  std::sort(game.turns.begin(), game.turns.end(),
            [](const Turn& a, const Turn& b) { return a.turnID < b.turnID; });
  return game;
}

Match readMatch(Reader& r, const AgentValue& v, std::int64_t now) {
  const AgentValue& age = r.object(v, "age");
  const AgentValue& deck = r.object(v, "deck");
  const AgentValue& opponent = r.object(v, "opponent");
  std::int64_t minute = r.integer(age, "minute");
  // Counts back whole days from today's midnight and then adds the minute: 1 day and minute 90
  // give 01:30 UTC yesterday.
  std::int64_t started = utcDayStart(now) - r.integer(age, "days") * kDay + minute * 60;
  // A time of today that has not come yet moves back before now, keeping the order of the day.
  if (started > now) started = std::max(utcDayStart(now), now - (kDay / 60 - minute));
  Match match{.matchID = r.text(v, "matchID"),
              .event = r.text(v, "event"),
              .bestOf = r.integer(v, "bestOf"),
              .startedAt = started,
              .deckName = r.optionalText(deck, "name"),
              .deck = r.list<DeckEntry>(deck, "cards",
                                        [](Reader&, const AgentValue& e) {
                                          // An entry is a pair of grpID and count, such as [701,
                                          // 4]. An element of another shape becomes a zero entry
                                          // and records no error.
                                          const AgentValue::Array* pair = e.asArray();
                                          if (!pair || pair->size() != 2) return DeckEntry{};
                                          return DeckEntry{(*pair)[0].asInteger().value_or(0),
                                                           (*pair)[1].asInteger().value_or(0)};
                                        }),
              .colours = r.text(v, "colours"),
              .player = r.text(v, "player"),
              .opponent = r.text(opponent, "name"),
              .opponentColours = r.text(opponent, "colours"),
              .result = r.text(v, "result"),
              .games = r.list<Game>(v, "games", readGame)};
  // Match::ending() takes the last element as the last game, so the games must be in order of
  // their number.
  std::sort(match.games.begin(), match.games.end(),
            [](const Game& a, const Game& b) { return a.gameID < b.gameID; });
  return match;
}

/// Puts the matches in the order of the history sidebar.
void sortAsSidebar(std::vector<Match>& matches) {
  // The newest start time of each deck has to be known before sorting, since it decides the place
  // of all the deck's matches.
  std::map<std::optional<std::string>, std::int64_t> newestOfDeck;
  for (const Match& m : matches) {
    std::int64_t& newest = newestOfDeck[m.deckName];
    newest = std::max(newest, m.startedAt);
  }
  // Stable, so matches of one deck with the same start time keep their order in the file.
  std::stable_sort(matches.begin(), matches.end(), [&](const Match& a, const Match& b) {
    std::int64_t deckA = newestOfDeck[a.deckName], deckB = newestOfDeck[b.deckName];
    if (deckA != deckB) return deckA > deckB;
    // Keeps decks with equal newest times apart. Without it, decks A and B that both have a match
    // at 100 could mix, with an older match of A landing after B's. An absent name sorts before
    // every present one.
    if (a.deckName != b.deckName) return a.deckName < b.deckName;
    return a.startedAt > b.startedAt;
  });
}

}  // namespace

// Lowers the names but not `needle`, so a needle with capital ASCII letters finds nothing. An
// empty needle matches every card.
bool Card::nameContains(std::string_view needle) const {
  if (lowerCase(name).find(needle) != std::string::npos) return true;
  return std::any_of(parts.begin(), parts.end(), [&](const CardPart& part) {
    return lowerCase(part.name).find(needle) != std::string::npos;
  });
}

// Searches by number because gaps keep a turn's number from serving as its index; null when the
// game has no such turn.
const Turn* Game::turn(std::int64_t turnID) const {
  auto it =
      std::find_if(turns.begin(), turns.end(), [&](const Turn& t) { return t.turnID == turnID; });
  return it == turns.end() ? nullptr : &*it;
}

const Game* Match::game(std::int64_t gameID) const {
  auto it =
      std::find_if(games.begin(), games.end(), [&](const Game& g) { return g.gameID == gameID; });
  return it == games.end() ? nullptr : &*it;
}

// The view refers to the last game's own string, so it must not outlive the match or a change to
// its games. A match without games counts as "unfinished".
std::string_view Match::ending() const {
  return games.empty() ? std::string_view("unfinished") : std::string_view(games.back().ending);
}

Outcome<History> History::parse(std::string_view text, std::int64_t now) {
  Outcome<AgentValue> root = readJSON(text);
  if (!root) return AgentFailure{"invalid_history", "The match history is not JSON."};
  Reader reader;
  History history;
  history.cards_ = reader.list<Card>(*root, "cards", readCard);
  history.matches_ = reader.list<Match>(
      *root, "matches", [now](Reader& r, const AgentValue& v) { return readMatch(r, v, now); });
  // One check covers both lists. It comes before the sorting and indexing, so defaults that stand
  // in for bad members do not get into a returned history.
  if (reader.error()) {
    return AgentFailure{"invalid_history",
                        "The match history has a wrong or missing " + *reader.error() + "."};
  }
  // Both sorts must come before the loops below, which store positions. Sorting later would make
  // the lookups return other cards and matches.
  sortAsSidebar(history.matches_);
  std::sort(history.cards_.begin(), history.cards_.end(),
            [](const Card& a, const Card& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < history.cards_.size(); ++i) {
    // All printings of a card lead to the same position, so any of them finds the same Card.
    // Positions, unlike pointers, also stay right when the History is copied or moved.
    for (std::int64_t grpID : history.cards_[i].printings) history.cardByGrpID_[grpID] = i;
  }
  for (std::size_t i = 0; i < history.matches_.size(); ++i) {
    history.matchByID_[history.matches_[i].matchID] = i;
  }
  return history;
}

Outcome<History> History::load(const std::string& path, std::int64_t now) {
  // Binary mode passes the bytes on without line-end conversion.
  std::ifstream file(path, std::ios::binary);
  if (!file) return AgentFailure{"invalid_history", "The match history cannot be read."};
  std::ostringstream text;
  text << file.rdbuf();
  return parse(text.str(), now);
}

const Match* History::match(std::string_view matchID) const {
  auto it = matchByID_.find(std::string(matchID));
  return it == matchByID_.end() ? nullptr : &matches_[it->second];
}

// Two printings of one card give the same address, so callers can compare cards by pointer.
const Card* History::card(std::int64_t grpID) const {
  auto it = cardByGrpID_.find(grpID);
  return it == cardByGrpID_.end() ? nullptr : &cards_[it->second];
}

std::vector<std::string> History::events() const {
  std::vector<std::string> events;
  for (const Match& m : matches_) {
    if (std::find(events.begin(), events.end(), m.event) == events.end()) events.push_back(m.event);
  }
  return events;
}

// An absent name equals just another absent name; an empty string would be a different deck.
bool History::hasDeck(const std::optional<std::string>& name) const {
  return std::any_of(matches_.begin(), matches_.end(),
                     [&](const Match& m) { return m.deckName == name; });
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Tests the ASCII range directly, so the result does not depend on the locale and the bytes of
    // UTF-8 letters stay whole.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::int64_t utcDayStart(std::int64_t seconds) {
  // The second remainder handles times before 1970, where % gives a negative value: for -1 it
  // yields 86399, and the day starts at -86400. For 90000 it yields 3600, and the day starts at
  // 86400.
  return seconds - ((seconds % kDay) + kDay) % kDay;
}

std::string isoDate(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Converts to UTC, as the "Z" in the format promises, and writes into a local struct rather than
  // the shared buffer of gmtime().
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace pallax
