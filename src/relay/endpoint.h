// AgentEndpoint: where the application of this bundle listens, derived from our own path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/failure.h"
#include "platform/platform.h"

namespace pallax {

/// The bundle, and the socket and lock paths of its application.
struct AgentEndpoint {
  std::string bundlePath;  ///< links resolved, standardized, no trailing slash
  std::string directory;   ///< the per-user cache directory joined with "Pallax"
  std::string socketPath;  ///< directory + "/" + key + ".sock"; at most kMaxSocketPath bytes
  std::string lockPath;    ///< directory + "/" + key + ".lock"

  friend bool operator==(const AgentEndpoint&, const AgentEndpoint&) = default;

  /// The endpoint of the running command.
  static Outcome<AgentEndpoint, StartupError> current(Platform& platform);
  /// The endpoint of the command at `executable`, which must be
  /// .../X.app/Contents/Helpers/pallax-mcp.
  static Outcome<AgentEndpoint, StartupError> locate(std::string_view executable,
                                                     Platform& platform);
  /// The endpoint of the bundle at `bundlePath`, with its files in `directory` when given.
  static Outcome<AgentEndpoint, StartupError> make(std::string_view bundlePath,
                                                   std::optional<std::string> directory,
                                                   Platform& platform);
};

/// The 32 lowercase hexadecimal digits that name a bundle's socket and lock files.
std::string endpointKey(std::string_view bundlePath);

/// The longest socket path that an endpoint accepts, in bytes.
inline constexpr std::size_t kMaxSocketPath = 103;

}  // namespace pallax
