// AgentField: one argument field of a tool group, made from the AgentInput member it fills and
// the kind of value it takes. The member gives the field its name, and the pair of the member's
// type and the kind gives it its reader, both while compiling: a pair with no reader does not
// compile.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/failure.h"
#include "wire/json_value.h"
#include "wire/tool_arguments.h"

namespace pallax {

struct AgentField {
  enum class Kind : std::uint8_t {
    choice,           ///< exactly one of `choices`
    choiceOrNull,     ///< one of `choices`, or null
    identifier,       ///< text of one character or more
    text,             ///< any text
    positiveInteger,  ///< an integer of 1 or more
    deck,             ///< {name: text or null, state: open or closed}
    deckName,         ///< {name: text or null}
    dashboardFilter,  ///< {deck?, event?, period?}
  };

  /// Refuses a wrong value with the field's message, or stores it in the field's member.
  using Reader = std::optional<AgentFailure> (*)(const AgentValue& value, const AgentField& field,
                                                 AgentInput& input);

  std::string_view name;
  Kind kind;
  std::span<const std::string_view> choices;  ///< the texts of the two choice kinds, else empty
  std::string_view summary;
  Reader read;
  bool required = false;  ///< whether a call must give it
};

/// A refusal of a tool call's arguments (code "invalid_arguments").
AgentFailure invalidArguments(std::string message);

/// "<name> is one of <choices>."
AgentFailure notOneOf(std::string_view name, std::span<const std::string_view> choices);

// The readers, one for each pair of a member's type and a kind that a field may have. Each
// refuses a wrong value with the field's message, or stores the value in `out`.

template <AgentField::Kind kind>
using KindTag = std::integral_constant<AgentField::Kind, kind>;
using FieldFailure = std::optional<AgentFailure>;

FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::text>, std::optional<std::string>& out);
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::identifier>, std::optional<std::string>& out);
/// null is the same as leaving the field out.
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::choiceOrNull>, std::optional<std::string>& out);
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::positiveInteger>,
                       std::optional<std::int64_t>& out);
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::deck>, std::optional<AgentInput::DeckChange>& out);
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::deckName>,
                       std::optional<AgentInput::DeckName>& out);
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::dashboardFilter>,
                       std::optional<AgentInput::DashboardFilter>& out);

/// A choice: the string that is the wire text of one value of the member's enumeration.
template <InputEnumeration E>
FieldFailure readField(const AgentValue& value, const AgentField& field,
                       KindTag<AgentField::Kind::choice>, std::optional<E>& out) {
  const std::string* text = value.asString();
  out = text ? fromText<E>(*text) : std::nullopt;
  if (!out) return notOneOf(field.name, field.choices);
  return std::nullopt;
}

/// The reader of the member at `place` as a field of kind `kind`.
template <auto place, AgentField::Kind kind>
FieldFailure readMember(const AgentValue& value, const AgentField& field, AgentInput& input) {
  return readField(value, field, KindTag<kind>{}, input.*place);
}

/// The field that fills the AgentInput member at `place` with a value of kind `kind`. The
/// choices of an enumeration member are its wire texts; other choices are given.
template <auto place, AgentField::Kind kind>
constexpr AgentField field(std::string_view summary,
                           std::span<const std::string_view> choices = {}) {
  using Value =
      typename std::remove_cvref_t<decltype(std::declval<AgentInput&>().*place)>::value_type;
  if constexpr (InputEnumeration<Value>) choices = textsOf<Value>();
  return {nameOf<place>(), kind, choices, summary, readMember<place, kind>};
}

/// `field`, made one that a call must give.
constexpr AgentField required(AgentField field) {
  field.required = true;
  return field;
}

}  // namespace pallax
