/*
 * Turns the arguments object of a call into an AgentInput, or into the first refusal that applies.
 * makeAgentInput() takes the group's fields from the catalogue, has checkKeys() compare the keys
 * with them, and lets each field's reader store its value in one local AgentInput. Rules on a
 * single value belong to the readers; checkCombination() picks the rule on the fields together,
 * which looks at which members are set and, for a step, at the entity.
 */
#include "tools/validation.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace pallax {
namespace {

using Failure = std::optional<AgentFailure>;

// Gives the first member with the key, or null when there is none. A member whose value is JSON
// null is still found, so its reader decides on it.
const AgentValue* memberOf(const AgentValue::Object& object, std::string_view key) {
  for (const AgentValue::Member& member : object) {
    if (member.key == key) return &member.value;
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
    // Keeps the smallest undeclared key seen so far: zeta and then alpha leaves alpha.
    if (!declares(fields, member.key) && (!first || member.key < *first)) first = &member.key;
  }
  if (!first) return std::nullopt;
  if (fields.empty()) return invalidArguments("This tool takes no arguments.");
  std::string message = "This tool takes no argument " + *first + ". Its arguments are ";
  for (const AgentField& field : fields) {
    if (&field != &fields.front()) message += ", ";
    message += field.name;
  }
  return invalidArguments(std::move(message) + ".");
}

Failure checkCard(const AgentInput& input) {
  const bool turnCard = input.matchID && input.gameID && input.turnID && input.instanceID;
  const bool anyTurnPart = input.matchID || input.gameID || input.turnID || input.instanceID;
  // With grpID, none of the four turn parts may be there; without it, all four must be. An empty
  // input fails the second test.
  if (input.grpID ? !anyTurnPart : turnCard) return std::nullopt;
  return invalidArguments(
      "Supply grpID alone, or matchID, gameID, turnID and instanceID together.");
}

/// The start of a step is nothing (what the window shows) or exactly the address of an item of
/// the entity's kind.
Failure checkStep(const AgentInput& input) {
  const bool match = input.matchID.has_value();
  const bool game = input.gameID.has_value();
  const bool turn = input.turnID.has_value();
  if (!match && !game && !turn) return std::nullopt;
  // For the entity game, gameID must be present and turnID absent, so matchID with gameID passes
  // and an added turnID is refused. For match, both must be absent; for turn, both present.
  if (input.entity && match && game == (*input.entity != AgentInput::Entity::match) &&
      turn == (*input.entity == AgentInput::Entity::turn)) {
    return std::nullopt;
  }
  return invalidArguments(
      "The start of a match is matchID; of a game, matchID and gameID; of a turn, matchID, "
      "gameID and turnID. Absent: what the window shows.");
}

Failure checkView(const AgentInput& input) {
  // screen already counts as a change, so the other fields may come with it, apart from shownDeck.
  if (input.screen) {
    if (input.shownDeck) return invalidArguments("Supply screen or shownDeck, not both.");
    return std::nullopt;
  }
  if (input.dashboardFilter || input.shownDeck || input.autoplay || input.autoplaySpeed ||
      input.historySidebar || input.turnList || input.deck || input.cardInspector) {
    return std::nullopt;
  }
  return invalidArguments(
      "Supply screen, dashboardFilter, shownDeck, autoplay, autoplaySpeed, historySidebar, "
      "turnList, deck or cardInspector.");
}

}  // namespace

Outcome<AgentInput> makeAgentInput(const AgentValue::Object& arguments, AgentToolGroup group) {
  const std::span<const AgentField> fields = fieldsOf(group);
  if (Failure failure = checkKeys(arguments, fields)) return std::move(*failure);

  AgentInput input;
  const AgentField* missing = nullptr;  // the first required field absent: refused after values
  for (const AgentField& field : fields) {
    const AgentValue* value = memberOf(arguments, field.name);
    if (!value) {
      // Only noted here, so that a wrong value in a later field is refused before an absent one.
      if (field.required && !missing) missing = &field;
      continue;
    }
    if (Failure failure = field.read(*value, field, input)) return std::move(*failure);
  }
  if (missing) return invalidArguments("Supply " + std::string(missing->name) + ".");

  if (Failure failure = checkCombination(input, group)) return std::move(*failure);
  return input;
}

// makeAgentInput() calls this last, when the values have been read and the required fields are
// known to be there.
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
