/*
 * Checks JSON argument values and turns them into typed input fields, or into a failure whose
 * message states the broken rule. The readField overloads are told apart by their KindTag, which
 * selects the check and the type written to out; an empty FieldFailure means that the value was
 * accepted. Nested values go through small helpers that return either the parsed part or the
 * reason to refuse it, and the overload passes that on.
 */
#include "tools/argument_field.h"

#include <algorithm>
#include <initializer_list>

namespace pallax {
namespace {

using Filter = AgentInput::DashboardFilter;
using Kind = AgentField::Kind;

// The leading space is needed: refusal() puts the field's name directly before this text, so a
// deck name field and dashboardFilter.deck can share it. The rules below are whole sentences and
// are used as they stand.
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

AgentFailure refusal(std::string_view name, std::string_view rule) {
  return invalidArguments(std::string(name).append(rule));
}

std::string joined(std::span<const std::string_view> texts) {
  std::string list;
  for (std::string_view text : texts) {
    if (!list.empty()) list += ", ";
    list += text;
  }
  return list;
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
  // Exactly one member, found under "name", proves that there is no unknown key.
  if (!object || object->size() != 1) return std::nullopt;
  const AgentValue* name = value.find("name");
  if (!name) return std::nullopt;
  // Callers must keep two cases apart: a default DeckName inside the optional is the deck with no
  // name, while nullopt is a malformed value.
  if (name->isNull()) return AgentInput::DeckName{};
  if (const std::string* text = name->asString()) return AgentInput::DeckName{*text};
  return std::nullopt;
}

/// "all", or a deck's name object.
Outcome<Filter::Deck> filterDeck(const AgentValue& value) {
  // Only the bare text means all decks. A deck that is itself called all is still reachable as
  // {"name": "all"}, which goes through deckNameIn.
  if (const std::string* text = value.asString(); text && *text == "all") {
    return Filter::Deck{Filter::AllDecks{}};
  }
  // A value of the wrong type is told both accepted forms; an object with the wrong contents is
  // told only what the object must hold.
  if (!value.asObject()) return invalidArguments(std::string(kFilterDeckRule));
  std::optional<AgentInput::DeckName> deck = deckNameIn(value);
  if (!deck) return refusal("dashboardFilter.deck", kDeckNameRule);
  return Filter::Deck{std::move(*deck)};
}

/// "all", or an event's name.
Outcome<Filter::Event> filterEvent(const AgentValue& value) {
  const std::string* text = value.asString();
  if (!text || text->empty()) return invalidArguments(std::string(kFilterEventRule));
  if (*text == "all") return Filter::Event{Filter::AllEvents{}};
  return Filter::Event{Filter::EventName{*text}};
}

}  // namespace

// Every refusal in this file is built here, so they share one code and differ only in the message.
AgentFailure invalidArguments(std::string message) {
  return {"invalid_arguments", std::move(message)};
}

AgentFailure notOneOf(std::string_view name, std::span<const std::string_view> choices) {
  return invalidArguments(std::string(name) + " is one of " + joined(choices) + ".");
}

// Empty text is accepted here, unlike for an identifier.
FieldFailure readField(const AgentValue& value, const AgentField& field, KindTag<Kind::text>,
                       std::optional<std::string>& out) {
  const std::string* text = value.asString();
  if (!text) return refusal(field.name, " is text.");
  out = *text;
  return std::nullopt;
}

FieldFailure readField(const AgentValue& value, const AgentField& field, KindTag<Kind::identifier>,
                       std::optional<std::string>& out) {
  const std::string* text = value.asString();
  if (!text || text->empty()) return refusal(field.name, " is text with one character or more.");
  out = *text;
  return std::nullopt;
}

FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<Kind::choiceOrNull>, std::optional<std::string>& out) {
  // Null is accepted without touching out, so the caller sees whatever out held before.
  if (value.isNull()) return std::nullopt;
  const std::string* text = value.asString();
  if (text && std::find(field.choices.begin(), field.choices.end(), *text) != field.choices.end()) {
    out = *text;
    return std::nullopt;
  }
  return invalidArguments(std::string(field.name) + " is null or one of " + joined(field.choices) +
                          ".");
}

FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<Kind::positiveInteger>, std::optional<std::int64_t>& out) {
  const std::optional<std::int64_t> number = value.asInteger();
  // The empty case is tested first, since the number may be read only when there is one. 0 is
  // refused and 1 is the smallest value taken.
  if (!number || *number < 1) return refusal(field.name, " is an integer of 1 or more.");
  out = *number;
  return std::nullopt;
}

FieldFailure readField(const AgentValue& value, const AgentField& field, KindTag<Kind::deckName>,
                       std::optional<AgentInput::DeckName>& out) {
  // Assigned before the test, so a refusal empties out; the other overloads leave it untouched
  // when they refuse.
  out = deckNameIn(value);
  if (!out) return refusal(field.name, kDeckNameRule);
  return std::nullopt;
}

FieldFailure readField(const AgentValue& value, const AgentField&, KindTag<Kind::deck>,
                       std::optional<AgentInput::DeckChange>& out) {
  const AgentValue::Object* object = value.asObject();
  // With two members and both keys found below, no other key can be present.
  if (!object || object->size() != 2) return invalidArguments(std::string(kDeckChangeRule));
  const AgentValue* name = value.find("name");
  const AgentValue* state = value.find("state");
  const std::string* stateText = state ? state->asString() : nullptr;
  // A state that is missing, not text or not a known word ends up as an empty fold, so the one
  // test below covers all three.
  const std::optional<AgentInput::Fold> fold =
      stateText ? fromText<AgentInput::Fold>(*stateText) : std::nullopt;
  if (!fold || !name || !(name->isNull() || name->asString())) {
    return invalidArguments(std::string(kDeckChangeRule));
  }
  AgentInput::DeckChange change;
  if (const std::string* text = name->asString()) change.name = *text;
  change.state = *fold;
  out = std::move(change);
  return std::nullopt;
}

FieldFailure readField(const AgentValue& value, const AgentField&, KindTag<Kind::dashboardFilter>,
                       std::optional<Filter>& out) {
  const AgentValue::Object* object = value.asObject();
  // The keys are checked but none is required: an empty object passes and yields a default Filter.
  if (!object || !keysAmong(*object, {"deck", "event", "period"})) {
    return invalidArguments(std::string(kFilterRule));
  }
  Filter filter;
  if (const AgentValue* deck = value.find("deck")) {
    auto part = filterDeck(*deck);
    // The parts are gathered in a local filter, so a refusal here never leaves out half filled.
    if (!part) return part.error();
    filter.deck = std::move(*part);
  }
  if (const AgentValue* event = value.find("event")) {
    auto part = filterEvent(*event);
    if (!part) return part.error();
    filter.event = std::move(*part);
  }
  if (const AgentValue* period = value.find("period")) {
    const std::string* text = period->asString();
    // A period that is present must be valid: null or a number is refused like an unknown word,
    // while leaving the key out is fine.
    filter.period = text ? fromText<AgentInput::Period>(*text) : std::nullopt;
    if (!filter.period) return notOneOf("dashboardFilter.period", textsOf<AgentInput::Period>());
  }
  out = std::move(filter);
  return std::nullopt;
}

}  // namespace pallax
