// Checks a tool call's arguments against its group's fields and builds the AgentInput that the
// request carries. Pure: no state, no lock, nothing sent.
#pragma once

#include <optional>

#include "base/failure.h"
#include "tools/catalogue.h"
#include "wire/json_value.h"
#include "wire/tool_arguments.h"

namespace pallax {

/// Validates `arguments` in four steps, stopping at the first refusal: undeclared keys (the
/// one that sorts first is named), then each present field's value in field order, then the
/// required fields, then checkCombination. Refusals have code "invalid_arguments".
Outcome<AgentInput> makeAgentInput(const AgentValue::Object& arguments, AgentToolGroup group);

/// The rule on which fields come together: the card, step and view groups have one, the
/// others accept anything. Gives the refusal, or none when `input` is accepted.
std::optional<AgentFailure> checkCombination(const AgentInput& input, AgentToolGroup group);

}  // namespace pallax
