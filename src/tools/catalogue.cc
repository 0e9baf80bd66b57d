// The fixed tables of the tool catalogue. Every text here reaches the client verbatim.
#include "tools/catalogue.h"

#include <array>

namespace pallax {
namespace {

using Kind = AgentField::Kind;

// The choices of the ending field in kMatchesFields. They are given by hand because that member is
// read as a string, and field() takes choices from textsOf() only for an enumeration member. The
// field keeps a span over this array and not a copy, so the array has to live as long as the
// tables do. The schema lists the texts in this order and puts null after them.
constexpr std::string_view kEndings[] = {"life",    "emptyLibrary", "concession",
                                         "timeout", "poison",       "cardEffect",
                                         "unknown", "draw",         "unfinished"};

// Optional as it stands. required() takes its field by value, so a table that wraps this one gets
// a marked copy, and kCardFields can still use the constant for a matchID that may be absent.
constexpr AgentField kMatchID =
    field<&AgentInput::matchID, Kind::identifier>("A matchID that a tool gave.");
// Games count from 1, so the kind's lower bound also keeps out 0.
constexpr AgentField kGameID = field<&AgentInput::gameID, Kind::positiveInteger>(
    "The number of the game in its match, from 1.");
// The field settles only the range: its schema accepts each integer from 1 up, and no rule here
// tells a gap from a turn that exists. A client therefore has to take turn IDs from a tool's data
// and not count its way to them.
constexpr AgentField kTurnID = field<&AgentInput::turnID, Kind::positiveInteger>(
    "A turnID that a tool gave. The turn numbers of a game can have gaps.");
// An identifier rather than a text, so that an empty string does not count as a cursor; the first
// page is asked for by leaving the field out. makeAgentInput() does not compare a cursor with the
// other arguments, so this summary is where the client learns to keep them the same.
constexpr AgentField kCursor = field<&AgentInput::cursor, Kind::identifier>(
    "The nextCursor of the page before, with the same other arguments. Absent: the first page.");
// The 50 is only text here. An absent limit leaves the member of AgentInput empty and validation
// fills in no number, so a change of the default page size has to change this sentence too. The
// schema gives a minimum of 1 and no maximum.
constexpr AgentField kLimit =
    field<&AgentInput::limit, Kind::positiveInteger>("The number of rows of a page. Absent: 50.");

// No field is required, so a call with no arguments passes. query is of kind text, which lets an
// empty string through, while kCardsFields reads the same member as an identifier. The order
// counts: if result and limit are both wrong, the refusal is about result, whose reader runs
// first.
constexpr AgentField kMatchesFields[] = {
    field<&AgentInput::query, Kind::text>(
        "Text that the deck name or the opponent's name contains, as the search of the history "
        "list finds it: capital and small letters are the same, and spaces count. Absent or "
        "empty: no search."),
    field<&AgentInput::result, Kind::choice>(
        "all, won or lost, as the segments of the history filter. Absent: all."),
    field<&AgentInput::ending, Kind::choiceOrNull>(
        "The ending of the match, as the menu of the history filter has it, or null for any "
        "ending. Absent: any ending.",
        kEndings),
    kCursor,
    kLimit,
};

// Marking the copy as required is what turns an empty call into the refusal "Supply matchID."
constexpr AgentField kMatchFields[] = {required(kMatchID)};

// When matchID and gameID are both absent the refusal names matchID, since makeAgentInput() keeps
// the first required field that it misses.
constexpr AgentField kGameFields[] = {required(kMatchID), required(kGameID), kCursor, kLimit};

// The address of a turn has to be whole: an absent part is refused, and does not stand for what
// the window shows as it does in kStepFields.
constexpr AgentField kTurnFields[] = {required(kMatchID), required(kGameID), required(kTurnID)};

// These fields take two forms: grpID alone, or the four parts that address a card in a turn.
// `required` marks one field for each call and cannot express such a choice, so none is marked and
// checkCard() refuses the mixed and the partial forms. The schema therefore shows five optional
// arguments, and the client learns the rule from the summaries and the refusal.
constexpr AgentField kCardFields[] = {
    field<&AgentInput::grpID, Kind::positiveInteger>(
        "The card's grpID in Arena's card database. Give it alone, for a card with no game."),
    kMatchID,
    kGameID,
    kTurnID,
    field<&AgentInput::instanceID, Kind::positiveInteger>(
        "The card's instanceID in its game, from the data of a turn. Give it with matchID, "
        "gameID and turnID."),
};

// As an identifier, query gets a minLength of 1 in the schema, so a search for cards has to have
// some text, unlike the search in kMatchesFields.
constexpr AgentField kCardsFields[] = {
    required(field<&AgentInput::query, Kind::identifier>(
        "Text that the card's name, or the name of another of its parts, contains: capital and "
        "small letters are the same, and spaces count.")),
    kCursor,
    kLimit,
};

// entity and direction are given no choices, since field() takes them from their enumerations; the
// summaries repeat those texts by hand and need the same change when a value is added. The three
// address fields are made anew instead of reusing kMatchID and its like, because here an absent
// one has a meaning of its own. Which of them go with which entity is the rule of checkStep().
constexpr AgentField kStepFields[] = {
    required(field<&AgentInput::entity, Kind::choice>(
        "match, game or turn: the kind of item to step through.")),
    required(field<&AgentInput::direction, Kind::choice>(
        "first, previous, next or last, in the order of the window's own lists and keys. No step "
        "goes past an end.")),
    field<&AgentInput::matchID, Kind::identifier>(
        "The match to step from, or the match of the game or the turn to step from. Absent: what "
        "the window shows."),
    field<&AgentInput::gameID, Kind::positiveInteger>(
        "The game to step from, or the game of the turn to step from. Absent: what the window "
        "shows."),
    field<&AgentInput::turnID, Kind::positiveInteger>(
        "The turn to step from. Absent: what the window shows."),
};

// Each field is optional by itself. checkView() asks for at least one of them and refuses screen
// together with shownDeck, so screen with dashboardFilter passes and an empty call does not.
constexpr AgentField kViewFields[] = {
    field<&AgentInput::screen, Kind::choice>(
        "dashboard or deck: shows the dashboard, or shows its Deck tab with the filter as it "
        "stands (one deck, or all decks together while the filter holds each deck)."),
    field<&AgentInput::dashboardFilter, Kind::dashboardFilter>(
        "The filter of the dashboard: an object with deck, event and period. An absent part "
        "keeps its value, and all clears a part."),
    field<&AgentInput::shownDeck, Kind::deckName>(
        "A deck to show on the dashboard's Deck tab, with that deck in its filter: an object with "
        "name as fetch_state gives it, or null for the deck of the matches with no deck name."),
    field<&AgentInput::autoplay, Kind::choice>(
        "playing or paused: starts or stops autoplay on the shown game."),
    field<&AgentInput::autoplaySpeed, Kind::choice>(
        "slow, normal or fast: the interval between turns of autoplay, stored as in the window."),
    field<&AgentInput::historySidebar, Kind::choice>("shown or hidden: the history sidebar."),
    field<&AgentInput::turnList, Kind::choice>(
        "shown or hidden: the turn list. It shows only while a turn shows."),
    field<&AgentInput::deck, Kind::deck>(
        "A deck of the history list to open or to close: its name as fetch_state gives it, or "
        "null for the deck of the matches with no deck name, and the state open or closed. A "
        "change while no search and no filter is set is stored, as a click on the deck's header "
        "is."),
    field<&AgentInput::cardInspector, Kind::choice>("closed: closes the card inspector."),
};

/// Indexed by AgentToolGroup.
constexpr std::span<const AgentField> kGroups[] = {
    kMatchesFields,  // matches
    kMatchFields,    // match
    kGameFields,     // game
    kTurnFields,     // turn
    kCardFields,     // card
    kCardsFields,    // cards
    kStepFields,     // step
    {},              // state
    kViewFields,     // view
    {},              // setup
};

// One row of kTools. A tool reaches its argument fields only through its group, so the two tools
// of a pair cannot come to differ in what they accept.
struct ToolInfo {
  // Selects the row of kGroups and, in checkCombination(), the rule on the fields together.
  AgentToolGroup group;
  // A view of a string literal, so it stays valid for the whole run and can be handed out without
  // a copy.
  std::string_view description;
};

using Group = AgentToolGroup;

/// Indexed by AgentTool, whose wire names are base/tool.h's.
constexpr ToolInfo kTools[] = {
    {Group::matches,
     "List the stored matches a page at a time, in the order of Pallax's history sidebar and "
     "also from closed decks: names, dates, deck, result, games and colours. The search and the "
     "filters work as in the window. Does not change the window."},
    {Group::matches,
     "Set the search text and the filters of Pallax's history list and show the history "
     "sidebar, and return the same page as fetch_matches with a navigation receipt. Selects no "
     "match."},
    {Group::match,
     "Read a stored match: players, deck and its cards, event, date, result, and the games with "
     "their results and endings. Does not change the window."},
    {Group::match,
     "Show a match in Pallax, as a click on its row, and return the same data as fetch_match "
     "with a navigation receipt. Showing it closes an open card inspector; the match that "
     "already shows changes nothing."},
    {Group::game,
     "Read the turn outline of a game a page at a time, in replay order: for each turn its "
     "number, active side, life and card counts, plays, attacks and the sentences of its "
     "events. Does not change the window."},
    {Group::game,
     "Show a match and a game in Pallax at the game's last turn, close an open card inspector, "
     "and return the same page as fetch_game with a navigation receipt."},
    {Group::turn,
     "Read a turn's board, local hand, counts, events, digest, card text, and log gaps without "
     "moving the window."},
    {Group::turn,
     "Show a match, game, and turn in Pallax, close an open card inspector, and return the same "
     "turn data with a navigation receipt."},
    {Group::card,
     "Read a card's text and parts by its grpID, or a card of a turn by matchID, gameID, turnID "
     "and instanceID with its values on the battlefield in that turn and the events of its game "
     "that name it. Does not change the window."},
    {Group::card,
     "Open Pallax's card inspector for a card, and return the same data as fetch_card with a "
     "navigation receipt. A card of a turn shows its turn first; a card by grpID alone shows no "
     "events."},
    {Group::cards,
     "Find the cards in Arena's card database whose name, or the name of another of their "
     "parts, contains the query, a page at a time: for each distinct card its lowest grpID, the "
     "number of its printings, and its text and parts as fetch_card gives them. Capital and "
     "small letters are the same, and spaces count. Does not change the window."},
    {Group::step,
     "Find the first, previous, next or last match, game or turn in the order of Pallax's own "
     "keys and lists, and read it in the form of fetch_match, fetch_game or fetch_turn. No step "
     "goes past an end. Does not change the window."},
    {Group::step,
     "Go to the first, previous, next or last match, game or turn in the order of Pallax's own "
     "keys and lists, and return its data with a navigation receipt. No step goes past an end. "
     "It goes there as navigate_match, navigate_game or navigate_turn does, so an open card "
     "inspector closes as with those tools."},
    {Group::state,
     "Read what Pallax's window shows: the screen (dashboard or game, with the dashboard's tab, "
     "filter, numbers and statistics of the full games, and deckPage with the list, curve and "
     "card records while the dashboard's Deck tab shows), autoplay, the match, game and turn, "
     "the turn IDs, the search text, the filters, the decks with their folds, the two sidebars "
     "and the card inspector. Does not change the window."},
    {Group::state,
     "Bring Pallax's replay window forward without changing its selection, and return the "
     "current state."},
    {Group::view,
     "Read the state of Pallax's window that a change would give: the screen (dashboard, or "
     "deck for the dashboard's Deck tab), the dashboard's filter, a deck shown on the "
     "dashboard's Deck tab, autoplay and its speed, the history sidebar or the turn list shown "
     "or hidden, a deck of the history open or closed, or the card inspector closed. Changes "
     "nothing."},
    {Group::view,
     "Show the dashboard or its Deck tab, set the dashboard's filter, show a deck on the "
     "dashboard's Deck tab, play or pause autoplay or set its speed, show or hide the history "
     "sidebar or the turn list, open or close a deck of the history, or close the card "
     "inspector in Pallax, and return the state of the window after the change. Showing the "
     "dashboard or its Deck tab is one step of the history of screens. Autoplay speed and a "
     "deck's fold are stored as in the window."},
    {Group::setup,
     "Read the path of this Pallax's MCP command and the JSON and TOML setup examples of its "
     "settings window."},
    {Group::setup,
     "Open Pallax's settings window, and return the same data as fetch_setup with a navigation "
     "receipt."},
};
// Catches a missing or an extra row, but not two rows in the wrong order: the order of AgentTool
// has to be kept by hand. Swapping the two rows of a pair would compile and leave the schemas
// right, while each tool carried the other's description.
static_assert(std::size(kTools) == kToolCount);
// Counts up to setup as the last group: its value is 9, so ten rows are needed, the empty ones
// included. A group added after setup has to take its place in this expression, or the check no
// longer covers the new row.
static_assert(std::size(kGroups) == static_cast<std::size_t>(AgentToolGroup::setup) + 1);

// The value of the tool is the index, with no check of the range, so `tool` has to be one of the
// enumerators.
const ToolInfo& infoOf(AgentTool tool) { return kTools[static_cast<std::size_t>(tool)]; }

}  // namespace

AgentToolGroup groupOf(AgentTool tool) { return infoOf(tool).group; }

std::string_view descriptionOf(AgentTool tool) { return infoOf(tool).description; }

// The span refers to a static table, so pointers to its fields stay valid after the call. It is
// empty for state and setup, which checkKeys() answers with a message of its own.
std::span<const AgentField> fieldsOf(AgentToolGroup group) {
  return kGroups[static_cast<std::size_t>(group)];
}

}  // namespace pallax
