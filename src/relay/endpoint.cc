#include "relay/endpoint.h"

#include <nettle/sha2.h>

#include <array>
#include <cstdint>

#include "platform/path.h"

namespace pallax {

namespace {

StartupError invalidBundle(std::string message) {
  return AgentFailure{"invalid_bundle", std::move(message)};
}

/// Whether the last component of `path` has the path extension "app": a name before the dot
/// is required, so a hidden file named ".app" has no extension.
bool hasAppExtension(std::string_view path) {
  std::string_view name = lastComponent(path);
  std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "app";
}

/// The per-user cache directory joined with "Pallax".
Outcome<std::string, SystemError> defaultDirectory(Platform& platform) {
  Outcome<std::string, SystemError> cache = platform.userCacheDirectory();
  if (!cache) return cache.error();
  return joinPath(*cache, "Pallax");
}

}  // namespace

Outcome<AgentEndpoint, StartupError> AgentEndpoint::current(Platform& platform) {
  std::optional<std::string> executable = platform.ownExecutablePath();
  if (!executable) return invalidBundle("The command's executable path is not available.");
  return locate(*executable, platform);
}

Outcome<AgentEndpoint, StartupError> AgentEndpoint::locate(std::string_view executable,
                                                           Platform& platform) {
  // Links are resolved first, so a command reached through a link finds its real bundle.
  std::string resolved = resolvePath(executable);
  std::string_view helpers = parentPath(resolved);
  std::string_view contents = parentPath(helpers);
  if (lastComponent(resolved) != "pallax-mcp" || lastComponent(helpers) != "Helpers" ||
      lastComponent(contents) != "Contents") {
    return invalidBundle("Run the pallax-mcp command in Pallax.app/Contents/Helpers.");
  }
  return make(parentPath(contents), std::nullopt, platform);
}

Outcome<AgentEndpoint, StartupError> AgentEndpoint::make(std::string_view bundlePath,
                                                         std::optional<std::string> directory,
                                                         Platform& platform) {
  std::string bundle = resolvePath(bundlePath);
  if (!hasAppExtension(bundle)) {
    return invalidBundle("The command must be inside a Pallax app bundle.");
  }
  if (!directory) {
    Outcome<std::string, SystemError> found = defaultDirectory(platform);
    if (!found) return StartupError(found.error());
    directory = std::move(found).value();
  }
  std::string key = endpointKey(bundle);
  AgentEndpoint endpoint{std::move(bundle), *directory, joinPath(*directory, key + ".sock"),
                         joinPath(*directory, key + ".lock")};
  if (endpoint.socketPath.size() > kMaxSocketPath) {
    return StartupError(AgentFailure{"endpoint_path", "The socket path is too long."});
  }
  return endpoint;
}

std::string endpointKey(std::string_view bundlePath) {
  // nettle's SHA-256 needs no set-up beyond its context, so start-up pays for the hash alone.
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bundlePath.size(),
                reinterpret_cast<const std::uint8_t*>(bundlePath.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest;
  sha256_digest(&context, digest.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 16; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 0xf];
  }
  return key;
}

}  // namespace pallax
