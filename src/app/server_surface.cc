#include "app/server_surface.h"

#include "app/tool_call.h"
#include "tools/schemas.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

/// The cache hint of what never changes while the command runs: the tool list, the identity
/// and the capabilities. They hold nothing of the user's, so anyone may share them ("public").
/// They change only when the bundle is updated, and a client that outlives such an update may
/// still hold them: a day (86,400,000 ms) bounds how long it keeps a stale list, while a
/// client that keeps one process for a working session asks again at most once a day.
constexpr mcp::CacheHint kFixedForTheProcess{86'400'000, true};

/// The `tools` member of tools/list, written from the catalogue's records at the first listing,
/// not at start-up, which the first answer waits for: the list never changes, and every listing
/// is one complete page, whatever the cursor.
const std::string& toolListJSON() {
  static const std::string text = [] {
    std::string list = "[";
    for (const AgentValue& tool : toolList()) {
      if (list.size() > 1) list += ',';
      writeJSON(tool, kClientStyle, list);
    }
    return list + "]";
  }();
  return text;
}

}  // namespace

mcp::ServerSetup serverSetup() {
  return {{"pallax", "1.0", "Pallax"},
          AgentValue(AgentValue::Object{{"tools", AgentValue::emptyObject()}}),
          kFixedForTheProcess};
}

void registerHandlers(mcp::Server& server, RelayConnection& relay) {
  server.handle("tools/list", {[](const mcp::Request& request) {
                                 request.respondWith([](mcp::ResultWriter& result) {
                                   result.member("tools") += toolListJSON();
                                 });
                               },
                               kFixedForTheProcess});
  server.handle("tools/call",
                {[&relay](const mcp::Request& request) { handleToolCall(request, relay); },
                 std::nullopt, true});
  server.onInitialize([&relay](const AgentValue& clientInfo, const AgentValue&) {
    relay.setClient(clientInfoFrom(&clientInfo));
  });
  // While the client is slow to read, the application's replies wait in its socket.
  server.onBacklog([&relay](bool full) { relay.holdReplies(full); });
}

}  // namespace pallax
