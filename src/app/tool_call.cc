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

/// What the client reads while a call waits for the application.
std::string_view progressText(RelayWait wait) {
  return wait == RelayWait::opening ? "Opening Pallax…" : "Waiting for Pallax to answer…";
}

/// Answers `request` with the relay's answer to its call, writing the client's form in `text`.
void respond(const mcp::Request& request, const Outcome<JsonView>& outcome, std::string& text) {
  // The value is written once; its text serves twice, escaped as the text item and as it is
  // for the structured content.
  if (outcome) {
    outcome->write(text);
    return request.respondWith(
        [&](mcp::ResultWriter& result) { writeToolResult(text, false, result); });
  }
  const AgentFailure& failure = outcome.error();
  // The relay's own: an application's failure of the same code is the client's to read.
  if (failure == cancelledFailure()) return request.respond(mcp::Cancelled{});
  if (failure.code == "not_initialized")
    return request.respond(mcp::RpcError{mcp::ErrorCode::invalidRequest, failure.message});
  writeJSON(errorValue(failure), kClientStyle, text);
  request.respondWith([&](mcp::ResultWriter& result) { writeToolResult(text, true, result); });
}

/// Answers `request` with the relay's answer to its call.
void answer(const mcp::Request& request, const Outcome<JsonView>& outcome) {
  // The room of one answer serves the next, up to the most that an ordinary answer needs: a
  // rare huge one gives its room back.
  constexpr std::size_t kKeptRoom = std::size_t{4} << 20;
  thread_local std::string text;
  text.clear();
  respond(request, outcome, text);
  if (text.capacity() > kKeptRoom) std::string().swap(text);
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

AgentClientInfo clientInfoFrom(const AgentValue* clientInfo) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const AgentValue* member = clientInfo ? clientInfo->find(key) : nullptr;
    if (member && member->asString()) return *member->asString();
    return std::nullopt;
  };
  return {text("name"), text("title")};
}

void writeToolResult(std::string_view valueText, bool isError, mcp::ResultWriter& result) {
  // Room for the text item, whose escaping adds a little to most values (a fifth to a large
  // sample); once it is written, room for the rest, which is known then.
  std::string& line = result.member("content");
  line.reserve(line.size() + valueText.size() + valueText.size() / 4 + 64);
  line += R"([{"text":)";
  writeJSONString(valueText, false, line);
  line += R"(,"type":"text"}])";
  line.reserve(line.size() + valueText.size() + 128);
  result.member("isError") += isError ? "true" : "false";
  result.member("structuredContent") += valueText;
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

  // A request of the current revision names its client itself, and needs no initialize.
  if (request.era() == mcp::Era::current) relay.setClient(clientInfoFrom(request.clientInfo()));
  RelayCall call = relay.call(
      *tool, *relayed, [request](Outcome<JsonView> outcome) { answer(request, outcome); },
      [request](RelayWait wait) { request.progress(progressText(wait)); });
  request.onCancel([&relay, call = std::move(call)] { relay.cancel(call); });
}

}  // namespace pallax
