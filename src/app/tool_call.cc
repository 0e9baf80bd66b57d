#include "app/tool_call.h"

#include <string>
#include <utility>

#include "tools/catalogue.h"
#include "tools/validation.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

mcp::RpcError invalidParams(std::string detail) {
  return {mcp::ErrorCode::invalidParams, std::move(detail)};
}

/// What the client gets for the relay's answer to a call.
mcp::HandlerResult answer(Outcome<AgentValue> outcome) {
  if (outcome) return mcp::ResultJSON{toolResult(*outcome, false)};
  const AgentFailure& failure = outcome.error();
  if (failure.code == "cancelled" && failure.message == "The request was cancelled.")
    return mcp::Cancelled{};
  if (failure.code == "not_initialized")
    return mcp::RpcError{mcp::ErrorCode::invalidRequest, failure.message};
  return mcp::ResultJSON{toolResult(errorValue(failure), true)};
}

}  // namespace

Outcome<AgentCallArguments, mcp::RpcError> readArguments(AgentTool tool,
                                                         const AgentValue& arguments) {
  static const AgentValue::Object kNone;
  const AgentValue::Object* members = arguments.isNull() ? &kNone : arguments.asObject();
  if (!members) return invalidParams("The arguments could not be read.");

  auto input = makeAgentInput(*members, groupOf(tool));
  if (!input) return invalidParams(input.error().message);

  // Validation has made sure that all three are present for the turn tools.
  if (takesTurnAddress(tool))
    return AgentCallArguments(AgentTurnAddress{*input->matchID, *input->gameID, *input->turnID});
  return AgentCallArguments(std::move(*input));
}

std::string toolResult(const AgentValue& value, bool isError) {
  const std::string text = toJSON(value, kClientStyle);
  // The members in ascending key order, as every line to the client has them; the value's
  // text serves twice, escaped as the text item and as it is for the structured content.
  std::string out;
  out.reserve(2 * text.size() + text.size() / 4 + 96);
  out += R"({"content":[{"text":)";
  writeJSONString(text, false, out);
  out += R"(,"type":"text"}],"isError":)";
  out += isError ? "true" : "false";
  out += R"(,"structuredContent":)";
  out += text;
  out += '}';
  return out;
}

void handleToolCall(const mcp::Request& request, RelayConnection& relay) {
  const AgentValue& params = request.params();
  const AgentValue* name = params.find("name");
  if (!name || !name->asString()) {
    request.respond(invalidParams("The tool name could not be read."));
    return;
  }
  auto tool = toolNamed(*name->asString());
  if (!tool) {
    request.respond(invalidParams("Unknown tool: " + *name->asString()));
    return;
  }
  static const AgentValue kNoArguments;
  const AgentValue* arguments = params.find("arguments");
  auto relayed = readArguments(*tool, arguments ? *arguments : kNoArguments);
  if (!relayed) {
    request.respond(relayed.error());
    return;
  }

  RelayCall call = relay.call(*tool, *relayed, [request](Outcome<AgentValue> outcome) {
    request.respond(answer(std::move(outcome)));
  });
  request.onCancel([&relay, call = std::move(call)] { relay.cancel(call); });
}

}  // namespace pallax
