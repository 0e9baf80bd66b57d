/*
 * Turns the field tables of the catalogue into JSON Schema objects and wraps them in the records
 * that a client lists. For each tool, toolRecord() finds the group, inputSchema() walks the
 * group's fields, and kindKeywords() maps each kind to its keywords. toolList() runs this once for
 * all tools and keeps the result, as toolOutputSchema() keeps the one result schema that the tools
 * share. A new kind of field needs a case here as well as a reader, since the schema and the
 * validation are written separately.
 */
#include "tools/schemas.h"

#include <span>
#include <string_view>

#include "wire/tool_arguments.h"

namespace pallax {
namespace {

using Array = AgentValue::Array;
using Kind = AgentField::Kind;
using Object = AgentValue::Object;

AgentValue texts(std::span<const std::string_view> values) {
  Array elements(values.begin(), values.end());
  return elements;
}

AgentValue textOrNullType() { return Array{"string", "null"}; }

/// {"name": {"type": ["string", "null"]}}: a deck's name, or null for the deck with no name.
Object deckNameProperties() { return {{"name", Object{{"type", textOrNullType()}}}}; }

/// The three parts of a dashboard filter, each with a description of its own.
AgentValue dashboardFilterProperties() {
  // The type allows a string for the word all. properties, required and additionalProperties bear
  // only on objects in JSON Schema, so they do not hinder that string; they also do not limit it,
  // and only the description says that it is all.
  Object deck{
      {"type", Array{"object", "string"}},
      {"description",
       "all for each deck, or an object with name (text, or null for the deck with no name). "
       "Absent: unchanged."},
      {"properties", deckNameProperties()},
      {"required", Array{"name"}},
      {"additionalProperties", AgentValue::boolean(false)},
  };
  Object event{
      {"type", "string"},
      {"minLength", AgentValue::integer(1)},
      {"description",
       "all for each event, or an event name from filterChoices.events. Absent: unchanged."},
  };
  Object period{
      {"type", "string"},
      {"enum", texts(textsOf<AgentInput::Period>())},
      {"description", "all, today, last7Days or last30Days. Absent: unchanged."},
  };
  return Object{
      {"deck", std::move(deck)}, {"event", std::move(event)}, {"period", std::move(period)}};
}

/// The keywords that a field's kind adds to its schema.
Object kindKeywords(const AgentField& field) {
  switch (field.kind) {
    case Kind::choice:
      return {{"type", "string"}, {"enum", texts(field.choices)}};
    case Kind::choiceOrNull: {
      AgentValue choices = texts(field.choices);
      // JSON Schema applies type and enum together, so null has to be in both; with the type alone
      // a null would fail the enum. The ending field gets its nine texts and then null.
      choices.asArray()->emplace_back(nullptr);
      return {{"type", textOrNullType()}, {"enum", std::move(choices)}};
    }
    case Kind::identifier:
      return {{"type", "string"}, {"minLength", AgentValue::integer(1)}};
    case Kind::text:
      return {{"type", "string"}};
    case Kind::positiveInteger:
      return {{"type", "integer"}, {"minimum", AgentValue::integer(1)}};
    case Kind::deck: {
      Object properties = deckNameProperties();
      // Adds the state to the same name property that deckName uses, so both kinds describe a
      // deck's name alike.
      properties.push_back(
          {"state", Object{{"type", "string"}, {"enum", texts(textsOf<AgentInput::Fold>())}}});
      return {{"type", "object"},
              {"properties", std::move(properties)},
              {"required", Array{"name", "state"}},
              {"additionalProperties", AgentValue::boolean(false)}};
    }
    case Kind::deckName:
      return {{"type", "object"},
              {"properties", deckNameProperties()},
              {"required", Array{"name"}},
              {"additionalProperties", AgentValue::boolean(false)}};
    case Kind::dashboardFilter:
      return {{"type", "object"},
              {"properties", dashboardFilterProperties()},
              {"additionalProperties", AgentValue::boolean(false)}};
  }
  // Reached only by a value that is no enumerator. The switch has no default, so that a compiler
  // can warn when a new kind has no case.
  return {};
}

/// The schema of one argument: the keywords of its kind, with its summary as "description".
AgentValue fieldSchema(const AgentField& field) {
  Object schema = kindKeywords(field);
  // kindKeywords() must not add a "description" at this level, or the key would stand twice. Those
  // of a dashboard filter's parts lie deeper, inside "properties".
  schema.push_back({"description", AgentValue(field.summary)});
  return schema;
}

}  // namespace

AgentValue inputSchema(AgentToolGroup group) {
  AgentValue properties = AgentValue::emptyObject();
  Array required;
  for (const AgentField& field : fieldsOf(group)) {
    properties.set(std::string(field.name), fieldSchema(field));
    // Follows the field order, and stays an empty array when no field is required.
    if (field.required) required.emplace_back(field.name);
  }
  // Closing the object matches checkKeys(), which refuses undeclared keys. For a group with no
  // fields, only an empty object fits.
  return Object{
      {"type", "object"},
      {"properties", std::move(properties)},
      {"required", std::move(required)},
      {"additionalProperties", AgentValue::boolean(false)},
  };
}

const AgentValue& toolOutputSchema() {
  // anyOf asks for at least one of data and error and does not forbid both. An object with
  // navigation alone does not fit.
  static const AgentValue schema = Object{
      {"type", "object"},
      {"properties", Object{{"data", Object{{"type", "object"}}},
                            {"navigation", Object{{"type", "object"}}},
                            {"error", Object{{"type", "object"}}}}},
      {"anyOf", Array{Object{{"required", Array{"data"}}}, Object{{"required", Array{"error"}}}}},
      {"additionalProperties", AgentValue::boolean(false)},
  };
  return schema;
}

AgentValue toolRecord(AgentTool tool) {
  // The wire name decides the hint: navigate_match gets readOnlyHint false and fetch_match gets
  // true. A tool that changes the window under a name without this prefix would be announced as
  // read-only.
  const bool navigates = wireName(tool).starts_with("navigate_");
  Object annotations{
      {"readOnlyHint", AgentValue::boolean(!navigates)},
      {"destructiveHint", AgentValue::boolean(false)},
      // A step moves on from wherever the window is, so repeating it goes further.
      {"idempotentHint", AgentValue::boolean(tool != AgentTool::navigateStep)},
      {"openWorldHint", AgentValue::boolean(false)},
  };
  return Object{
      {"name", AgentValue(wireName(tool))},        {"description", AgentValue(descriptionOf(tool))},
      {"inputSchema", inputSchema(groupOf(tool))}, {"outputSchema", toolOutputSchema()},
      {"annotations", std::move(annotations)},
  };
}

const std::vector<AgentValue>& toolList() {
  static const std::vector<AgentValue> records = [] {
    std::vector<AgentValue> list;
    list.reserve(kToolCount);
    for (AgentTool tool : allTools()) list.push_back(toolRecord(tool));
    return list;
  }();
  return records;
}

}  // namespace pallax
