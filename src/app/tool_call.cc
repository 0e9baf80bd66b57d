#include "app/tool_call.h"

#include <string>
#include <utility>

#include "tools/validation.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

mcp::RpcError invalidParams(std::string detail) {
  return {mcp::ErrorCode::invalidParams, std::move(detail)};
}

/// A tool result, written when its response line is written.
mcp::DeferredResult deferredToolResult(ClientJSON value, bool isError) {
  // The text goes out twice, once escaped: about a quarter more for the escapes.
  const std::size_t bytes = value.text.size() * 9 / 4 + 64;
  return {[value = std::move(value), isError](std::string& out) {
            toolResult(value, isError, out);
            return true;
          },
          bytes};
}

/// What the client gets for the relay's answer to a call.
mcp::HandlerResult answer(Outcome<ClientJSON> outcome) {
  if (outcome) return deferredToolResult(std::move(outcome).value(), false);
  const AgentFailure& failure = outcome.error();
  if (failure.code == "cancelled" && failure.message == "The request was cancelled.")
    return mcp::Cancelled{};
  if (failure.code == "not_initialized")
    return mcp::RpcError{mcp::ErrorCode::invalidRequest, failure.message};
  return deferredToolResult(ClientJSON{toJSON(errorValue(failure), kClientStyle)}, true);
}

}  // namespace

Outcome<RelayedArguments, mcp::RpcError> readArguments(AgentTool tool,
                                                       const AgentValue& arguments) {
  static const AgentValue::Object kNone;
  const AgentValue::Object* members = arguments.isNull() ? &kNone : arguments.asObject();
  if (!members) return invalidParams("The arguments could not be read.");

  auto input = makeAgentInput(*members, groupOf(tool));
  if (!input) return invalidParams(input.error().message);

  if (takesTurnAddress(tool)) {
    // Validation has made sure that all three are present for the turn tools.
    return RelayedArguments{AgentTurnAddress{*input->matchID, *input->gameID, *input->turnID},
                            std::nullopt};
  }
  return RelayedArguments{std::nullopt, std::move(*input)};
}

void toolResult(const ClientJSON& value, bool isError, std::string& out) {
  // The members in ascending key order, as every line to the client has them; the value's
  // text serves twice, escaped as the text item and as it is for the structured content.
  out += R"({"content":[{"text":)";
  writeJSONString(value.text, false, out);
  out += R"(,"type":"text"}],"isError":)";
  out += isError ? "true" : "false";
  out += R"(,"structuredContent":)";
  out += value.text;
  out += '}';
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

  RelayCall call = relay.call(
      *tool, relayed->turn, relayed->input,
      [request](Outcome<ClientJSON> outcome) { request.respond(answer(std::move(outcome))); });
  request.onCancel([&relay, call = std::move(call)] { relay.cancel(call); });
}

}  // namespace pallax
