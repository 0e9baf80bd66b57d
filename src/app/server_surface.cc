#include "app/server_surface.h"

#include "app/tool_call.h"
#include "tools/schemas.h"
#include "wire/json_writer.h"

namespace pallax {

mcp::ServerIdentity serverIdentity() { return {"pallax", "1.0", "Pallax"}; }

AgentValue serverCapabilities() {
  return AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}});
}

namespace {

/// The client information of an initialize request, as the relay sends it in its hello.
AgentClientInfo clientInfoFrom(const AgentValue& clientInfo) {
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const AgentValue* member = clientInfo.find(key);
    if (member && member->asString()) return *member->asString();
    return std::nullopt;
  };
  return {text("name"), text("title")};
}

/// The result of tools/list, written once from the catalogue's records: the list never
/// changes, and every listing is one complete page, whatever the cursor.
mcp::ResultJSON toolListResult() {
  std::string text = R"({"tools":[)";
  for (const AgentValue& tool : toolList()) {
    if (text.back() != '[') text += ',';
    writeJSON(tool, kClientStyle, text);
  }
  text += "]}";
  return {std::move(text)};
}

}  // namespace

void registerHandlers(mcp::Server& server, RelayConnection& relay) {
  server.handle("tools/list", [listResult = toolListResult()](const mcp::Request& request) {
    request.respond(listResult);
  });
  server.handle("tools/call",
                [&relay](const mcp::Request& request) { handleToolCall(request, relay); });
  server.onInitialize([&relay](const AgentValue& clientInfo, const AgentValue&) {
    relay.setClient(clientInfoFrom(clientInfo));
  });
  // While the client is slow to read, the application's replies wait in its socket.
  server.onBacklog([&relay](bool full) { relay.holdReplies(full); });
}

}  // namespace pallax
