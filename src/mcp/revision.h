// The protocol revisions the server speaks. The handshake era (2024-11-05 to 2025-11-25)
// opens with `initialize`, which settles the version for the session. The current revision,
// 2026-07-28, has no handshake: each request names its version and the client's capabilities
// in its `_meta`, and is served on its own, whatever came before it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "mcp/jsonrpc.h"
#include "wire/json_value.h"

namespace pallax::mcp {

/// Which rules serve a request: the handshake era's, or the current revision's.
enum class Era : std::uint8_t { handshake, current };

/// The current revision, the one version that a request names in its `_meta`.
inline constexpr std::string_view kCurrentRevision = "2026-07-28";

/// The versions that `initialize` chooses among; the first is offered to a client that asks
/// for another.
inline constexpr std::array<std::string_view, 4> kHandshakeVersions = {"2025-11-25", "2025-06-18",
                                                                       "2025-03-26", "2024-11-05"};

/// The `_meta` members of the current revision.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey =
    "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kClientInfoKey = "io.modelcontextprotocol/clientInfo";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

/// The era of a request, from its params: the handshake era when their `_meta` names no
/// protocol version; the current revision when it names that revision and the client's
/// capabilities. A request that names another version, or leaves out the capabilities, gets
/// the error to answer it with.
Outcome<Era, RpcError> eraOf(const AgentValue& params);

}  // namespace pallax::mcp
