#include "tools/validation.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace pallax {
namespace {

using Failure = std::optional<AgentFailure>;
using Filter = AgentInput::DashboardFilter;
using Kind = AgentField::Kind;
using Texts = std::span<const std::string_view>;

constexpr std::string_view kDeckNameRule =
    " is an object with name (text, or null for the deck with no name).";
constexpr std::string_view kDeckChangeRule =
    "deck is an object with name (text, or null for the deck with no name) and state (open or "
    "closed).";
constexpr std::string_view kFilterRule =
    "dashboardFilter is an object with optional deck, event and period.";
constexpr std::string_view kFilterDeckRule =
    "dashboardFilter.deck is all or an object with name (text, or null for the deck with no "
    "name).";
constexpr std::string_view kFilterEventRule =
    "dashboardFilter.event is all or text with one character or more.";

AgentFailure refusal(std::string message) { return {"invalid_arguments", std::move(message)}; }

AgentFailure refusal(std::string_view name, std::string_view rule) {
  return refusal(std::string(name).append(rule));
}

std::string joined(Texts texts) {
  std::string list;
  for (std::string_view text : texts) {
    if (!list.empty()) list += ", ";
    list += text;
  }
  return list;
}

AgentFailure notOneOf(std::string_view name, Texts choices) {
  return refusal(std::string(name) + " is one of " + joined(choices) + ".");
}

const AgentValue* memberOf(const AgentValue::Object& object, std::string_view key) {
  for (const AgentValue::Member& member : object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

/// Whether every key of `object` is one of `keys`.
bool keysAmong(const AgentValue::Object& object, std::initializer_list<std::string_view> keys) {
  for (const AgentValue::Member& member : object) {
    if (std::find(keys.begin(), keys.end(), member.key) == keys.end()) return false;
  }
  return true;
}

/// A deck's name object: the key "name" alone, holding text, or null for the deck with no name.
std::optional<AgentInput::DeckName> deckNameIn(const AgentValue& value) {
  const AgentValue::Object* object = value.asObject();
  if (!object || object->size() != 1) return std::nullopt;
  const AgentValue* name = memberOf(*object, "name");
  if (!name) return std::nullopt;
  if (name->isNull()) return AgentInput::DeckName{};
  if (const std::string* text = name->asString()) return AgentInput::DeckName{*text};
  return std::nullopt;
}

// The readers: each refuses a wrong value with its field's message, or stores the value in the
// AgentInput field of the same name.

using Reader = Failure (*)(const AgentValue& value, const AgentField& field, AgentInput& input);

/// Text fields: `text` takes any string; `identifier` one of one character or more.
template <std::optional<std::string> AgentInput::*member>
Failure readText(const AgentValue& value, const AgentField& field, AgentInput& input) {
  const std::string* text = value.asString();
  if (field.kind == Kind::text) {
    if (!text) return refusal(field.name, " is text.");
  } else if (!text || text->empty()) {
    return refusal(field.name, " is text with one character or more.");
  }
  input.*member = *text;
  return std::nullopt;
}

template <std::optional<std::int64_t> AgentInput::*member>
Failure readPositiveInteger(const AgentValue& value, const AgentField& field, AgentInput& input) {
  const std::optional<std::int64_t> number = value.asInteger();
  if (!number || *number < 1) return refusal(field.name, " is an integer of 1 or more.");
  input.*member = *number;
  return std::nullopt;
}

/// A choice field: the string that is the wire text of one value of the field's enumeration.
template <auto member>
Failure readChoice(const AgentValue& value, const AgentField& field, AgentInput& input) {
  using Choice = typename std::remove_cvref_t<decltype(input.*member)>::value_type;
  const std::string* text = value.asString();
  const std::optional<Choice> choice = text ? fromText<Choice>(*text) : std::nullopt;
  if (!choice) return notOneOf(field.name, field.choices);
  input.*member = *choice;
  return std::nullopt;
}

/// null is the same as leaving the ending out.
Failure readEnding(const AgentValue& value, const AgentField& field, AgentInput& input) {
  if (value.isNull()) return std::nullopt;
  const std::string* text = value.asString();
  if (text && std::find(field.choices.begin(), field.choices.end(), *text) != field.choices.end()) {
    input.ending = *text;
    return std::nullopt;
  }
  return refusal(std::string(field.name) + " is null or one of " + joined(field.choices) + ".");
}

Failure readShownDeck(const AgentValue& value, const AgentField& field, AgentInput& input) {
  std::optional<AgentInput::DeckName> deck = deckNameIn(value);
  if (!deck) return refusal(field.name, kDeckNameRule);
  input.shownDeck = std::move(*deck);
  return std::nullopt;
}

Failure readDeckChange(const AgentValue& value, const AgentField&, AgentInput& input) {
  const AgentValue::Object* object = value.asObject();
  if (!object || object->size() != 2) return refusal(std::string(kDeckChangeRule));
  const AgentValue* name = memberOf(*object, "name");
  const AgentValue* state = memberOf(*object, "state");
  const std::string* stateText = state ? state->asString() : nullptr;
  const std::optional<AgentInput::Fold> fold =
      stateText ? fromText<AgentInput::Fold>(*stateText) : std::nullopt;
  if (!fold || !name || !(name->isNull() || name->asString())) {
    return refusal(std::string(kDeckChangeRule));
  }
  AgentInput::DeckChange change;
  if (const std::string* text = name->asString()) change.name = *text;
  change.state = *fold;
  input.deck = std::move(change);
  return std::nullopt;
}

/// "all", or a deck's name object.
Outcome<Filter::Deck> filterDeck(const AgentValue& value) {
  if (const std::string* text = value.asString(); text && *text == "all") {
    return Filter::Deck{Filter::AllDecks{}};
  }
  if (!value.asObject()) return refusal(std::string(kFilterDeckRule));
  std::optional<AgentInput::DeckName> deck = deckNameIn(value);
  if (!deck) return refusal("dashboardFilter.deck", kDeckNameRule);
  return Filter::Deck{std::move(*deck)};
}

/// "all", or an event's name.
Outcome<Filter::Event> filterEvent(const AgentValue& value) {
  const std::string* text = value.asString();
  if (!text || text->empty()) return refusal(std::string(kFilterEventRule));
  if (*text == "all") return Filter::Event{Filter::AllEvents{}};
  return Filter::Event{Filter::EventName{*text}};
}

Failure readDashboardFilter(const AgentValue& value, const AgentField&, AgentInput& input) {
  const AgentValue::Object* object = value.asObject();
  if (!object || !keysAmong(*object, {"deck", "event", "period"})) {
    return refusal(std::string(kFilterRule));
  }
  Filter filter;
  if (const AgentValue* deck = memberOf(*object, "deck")) {
    auto part = filterDeck(*deck);
    if (!part) return part.error();
    filter.deck = std::move(*part);
  }
  if (const AgentValue* event = memberOf(*object, "event")) {
    auto part = filterEvent(*event);
    if (!part) return part.error();
    filter.event = std::move(*part);
  }
  if (const AgentValue* period = memberOf(*object, "period")) {
    const std::string* text = period->asString();
    filter.period = text ? fromText<AgentInput::Period>(*text) : std::nullopt;
    if (!filter.period) {
      return notOneOf("dashboardFilter.period", textsOf<AgentInput::Period>());
    }
  }
  input.dashboardFilter = std::move(filter);
  return std::nullopt;
}

struct NamedReader {
  std::string_view name;
  Reader read;
};

/// One reader for each field name of the catalogue, whatever its group.
constexpr NamedReader kReaders[] = {
    {"query", readText<&AgentInput::query>},
    {"result", readChoice<&AgentInput::result>},
    {"ending", readEnding},
    {"cursor", readText<&AgentInput::cursor>},
    {"limit", readPositiveInteger<&AgentInput::limit>},
    {"matchID", readText<&AgentInput::matchID>},
    {"gameID", readPositiveInteger<&AgentInput::gameID>},
    {"turnID", readPositiveInteger<&AgentInput::turnID>},
    {"instanceID", readPositiveInteger<&AgentInput::instanceID>},
    {"grpID", readPositiveInteger<&AgentInput::grpID>},
    {"entity", readChoice<&AgentInput::entity>},
    {"direction", readChoice<&AgentInput::direction>},
    {"historySidebar", readChoice<&AgentInput::historySidebar>},
    {"turnList", readChoice<&AgentInput::turnList>},
    {"deck", readDeckChange},
    {"cardInspector", readChoice<&AgentInput::cardInspector>},
    {"screen", readChoice<&AgentInput::screen>},
    {"dashboardFilter", readDashboardFilter},
    {"shownDeck", readShownDeck},
    {"autoplay", readChoice<&AgentInput::autoplay>},
    {"autoplaySpeed", readChoice<&AgentInput::autoplaySpeed>},
};

Reader readerFor(std::string_view name) {
  for (const NamedReader& reader : kReaders) {
    if (reader.name == name) return reader.read;
  }
  return nullptr;
}

bool declares(std::span<const AgentField> fields, std::string_view key) {
  for (const AgentField& field : fields) {
    if (field.name == key) return true;
  }
  return false;
}

/// Names the undeclared key that sorts first by Unicode scalar value, which for UTF-8 is
/// byte order, so that the message does not depend on the order the client sent.
Failure checkKeys(const AgentValue::Object& arguments, std::span<const AgentField> fields) {
  const std::string* first = nullptr;
  for (const AgentValue::Member& member : arguments) {
    if (!declares(fields, member.key) && (!first || member.key < *first)) first = &member.key;
  }
  if (!first) return std::nullopt;
  if (fields.empty()) return refusal("This tool takes no arguments.");
  std::string message = "This tool takes no argument " + *first + ". Its arguments are ";
  for (const AgentField& field : fields) {
    if (&field != &fields.front()) message += ", ";
    message += field.name;
  }
  return refusal(std::move(message) + ".");
}

Failure checkCard(const AgentInput& input) {
  const bool turnCard = input.matchID && input.gameID && input.turnID && input.instanceID;
  const bool anyTurnPart = input.matchID || input.gameID || input.turnID || input.instanceID;
  if (input.grpID ? !anyTurnPart : turnCard) return std::nullopt;
  return refusal("Supply grpID alone, or matchID, gameID, turnID and instanceID together.");
}

/// The start of a step is nothing (what the window shows) or exactly the address of an item of
/// the entity's kind.
Failure checkStep(const AgentInput& input) {
  const bool match = input.matchID.has_value();
  const bool game = input.gameID.has_value();
  const bool turn = input.turnID.has_value();
  if (!match && !game && !turn) return std::nullopt;
  if (input.entity && match && game == (*input.entity != AgentInput::Entity::match) &&
      turn == (*input.entity == AgentInput::Entity::turn)) {
    return std::nullopt;
  }
  return refusal(
      "The start of a match is matchID; of a game, matchID and gameID; of a turn, matchID, "
      "gameID and turnID. Absent: what the window shows.");
}

Failure checkView(const AgentInput& input) {
  if (input.screen) {
    if (input.shownDeck) return refusal("Supply screen or shownDeck, not both.");
    return std::nullopt;
  }
  if (input.dashboardFilter || input.shownDeck || input.autoplay || input.autoplaySpeed ||
      input.historySidebar || input.turnList || input.deck || input.cardInspector) {
    return std::nullopt;
  }
  return refusal(
      "Supply screen, dashboardFilter, shownDeck, autoplay, autoplaySpeed, historySidebar, "
      "turnList, deck or cardInspector.");
}

}  // namespace

Outcome<AgentInput> makeAgentInput(const AgentValue::Object& arguments, AgentToolGroup group) {
  const std::span<const AgentField> fields = fieldsOf(group);
  if (Failure failure = checkKeys(arguments, fields)) return std::move(*failure);

  AgentInput input;
  for (const AgentField& field : fields) {
    const AgentValue* value = memberOf(arguments, field.name);
    if (!value) continue;
    if (Failure failure = readerFor(field.name)(*value, field, input)) return std::move(*failure);
  }

  for (std::string_view name : requiredFieldsOf(group)) {
    if (!memberOf(arguments, name)) return refusal("Supply " + std::string(name) + ".");
  }

  if (Failure failure = checkCombination(input, group)) return std::move(*failure);
  return input;
}

Failure checkCombination(const AgentInput& input, AgentToolGroup group) {
  switch (group) {
    case AgentToolGroup::card:
      return checkCard(input);
    case AgentToolGroup::step:
      return checkStep(input);
    case AgentToolGroup::view:
      return checkView(input);
    default:
      return std::nullopt;
  }
}

}  // namespace pallax
