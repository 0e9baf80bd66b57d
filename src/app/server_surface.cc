#include "app/server_surface.h"

#include "app/tool_call.h"
#include "tools/schemas.h"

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

}  // namespace

void registerHandlers(mcp::Server& server, RelayConnection& relay) {
  // The list never changes: every listing is one complete page, whatever the cursor.
  AgentValue listResult(AgentValue::Object{{"tools", AgentValue(toolList())}});
  server.handle("tools/list", [listResult = std::move(listResult)](const mcp::Request& request) {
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
