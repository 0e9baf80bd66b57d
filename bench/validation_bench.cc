// Validating the arguments of typical tool calls, accepted and refused, from an already read
// arguments object (reading the JSON is measured apart).
#include <benchmark/benchmark.h>

#include <string_view>

#include "tools/validation.h"
#include "wire/json_reader.h"

namespace pallax {
namespace {

// Copies the object out, since `value` ends with this call. Text that cannot be read, or whose
// root is not an object, gives an empty object, which is then timed as a call without arguments.
AgentValue::Object argumentsOf(std::string_view text) {
  auto value = readJSON(text);
  return value.ok() && value->asObject() ? *value->asObject() : AgentValue::Object{};
}

// The text is read once, before the timed loop, so an iteration measures only makeAgentInput. Its
// outcome is not checked: accepted and refused arguments are timed alike.
void validate(benchmark::State& state, AgentToolGroup group, std::string_view text) {
  const AgentValue::Object arguments = argumentsOf(text);
  for (auto _ : state) {
    auto input = makeAgentInput(arguments, group);
    benchmark::DoNotOptimize(input);
  }
}

// The second macro argument only labels the case in the report; the group and the text after it
// become the last two parameters of `validate`.
BENCHMARK_CAPTURE(validate, matches, AgentToolGroup::matches,
                  R"({"query": "Mono Red", "result": "won", "ending": "concession",
                      "cursor": "page/2", "limit": 50})");
BENCHMARK_CAPTURE(validate, turn, AgentToolGroup::turn,
                  R"({"matchID": "5C3A1F2E-8B7D-4E6F-9A0B-100000000001", "gameID": 2,
                      "turnID": 14})");
BENCHMARK_CAPTURE(validate, step, AgentToolGroup::step,
                  R"({"entity": "turn", "direction": "next", "matchID": "m", "gameID": 1,
                      "turnID": 3})");
// The one case with objects nested inside the arguments.
BENCHMARK_CAPTURE(validate, view, AgentToolGroup::view,
                  R"({"dashboardFilter": {"deck": {"name": "Azorius Control"},
                                          "event": "Premier_Draft", "period": "last30Days"},
                      "autoplay": "playing", "autoplaySpeed": "fast"})");
BENCHMARK_CAPTURE(validate, refusedUndeclaredKey, AgentToolGroup::game,
                  R"({"matchID": "m", "gameID": 1, "turn": 3, "instance": 4})");

}  // namespace
}  // namespace pallax
