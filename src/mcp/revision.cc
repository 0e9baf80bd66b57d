/*
 * Picks the era from the request's params alone, keeping no state between requests: the version is
 * checked first, then the capabilities.
 */
#include "mcp/revision.h"

#include <string>

#include "wire/json_writer.h"

namespace pallax::mcp {

Outcome<Era, RpcError> eraOf(const AgentValue& params) {
  // Most requests carry no `_meta` at all: one lookup tells.
  const AgentValue* meta = params.find("_meta");
  const AgentValue* version = meta ? meta->find(kProtocolVersionKey) : nullptr;
  if (!version) return Era::handshake;
  const std::string* text = version->asString();
  if (!text) {
    return RpcError{ErrorCode::invalidParams,
                    "The _meta member " + std::string(kProtocolVersionKey) + " is not a string."};
  }
  // The match is exact, so even a handshake version such as "2025-11-25" is refused when named
  // here. The client's text is escaped into the error's data, since it may hold quotes.
  if (*text != kCurrentRevision) {
    std::string data = R"({"requested":)";
    writeJSONString(*text, false, data);
    data += R"(,"supported":[")";
    data += kCurrentRevision;
    data += R"("]})";
    return RpcError{ErrorCode::unsupportedProtocolVersion, std::nullopt, std::move(data)};
  }
  // The version was found inside meta, so meta cannot be null here.
  const AgentValue* capabilities = meta->find(kClientCapabilitiesKey);
  if (!capabilities || !capabilities->asObject()) {
    return RpcError{ErrorCode::invalidParams,
                    "The _meta needs " + std::string(kClientCapabilitiesKey) + ", an object."};
  }
  return Era::current;
}

}  // namespace pallax::mcp
