// The operating-system services the command needs, so that tests can fake them and another
// system can be added beside Linux. Two mechanisms make the seam:
//   - the virtual Platform below, for what tests fake: the executable path, the per-user
//     directory, the bundle reader, the process list and the launcher;
//   - files chosen when linking, for what tests need not fake: the socket peer's user
//     (socket_peer_*) and a launched process's end (process_exit_*), each with a portable
//     fallback beside the Linux file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace asio {
class io_context;
}  // namespace asio

namespace pallax {

class Platform {
 public:
  virtual ~Platform() = default;

  /// The path of the running executable, or none when the system cannot tell.
  virtual std::optional<std::string> ownExecutablePath() = 0;

  /// The per-user cache directory (without the application's own subdirectory).
  virtual Outcome<std::string, SystemError> userCacheDirectory() = 0;

  /// The path of the main executable of the bundle at `bundlePath`, as the bundle's own
  /// description names it, or none when the bundle cannot be read or names none.
  virtual std::optional<std::string> bundleExecutable(std::string_view bundlePath) = 0;

  /// The resolved executable paths of the running processes (those that can be read), or
  /// none when the process list itself cannot be read.
  virtual std::optional<std::vector<std::string>> runningExecutables() = 0;

  /// Starts `executable` with no arguments as an independent process that outlives the
  /// command. `onExit` runs once on `loop` with the process's exit status when it ends, unless
  /// the loop has gone by then. Fails when the process cannot be started.
  virtual std::optional<SystemError> openApplication(const std::string& executable,
                                                     asio::io_context& loop,
                                                     std::function<void(int status)> onExit) = 0;
};

/// The platform of the machine the command runs on.
Platform& systemPlatform();

/// `path` with symbolic links resolved as far as it exists, and "." and ".." removed; a
/// relative path is taken from the working directory. Pure file-system work, no seam needed.
std::string resolvePath(std::string_view path);

}  // namespace pallax
