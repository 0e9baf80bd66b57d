// The operating-system services the command needs, behind one seam so that tests can fake
// them and another system can be added beside Linux.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace pallax {

/// A started application process. Dropping the handle neither kills nor forgets the process:
/// its exit is still reaped and reported.
class LaunchedProcess {
 public:
  virtual ~LaunchedProcess() = default;
};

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
  /// command. `onExit` is called once, from any thread, with the process's exit status
  /// when it ends. Fails when the process cannot be started.
  virtual Outcome<std::unique_ptr<LaunchedProcess>, SystemError> openApplication(
      const std::string& executable, std::function<void(int status)> onExit) = 0;
};

/// The platform of the machine the command runs on.
Platform& systemPlatform();

/// `path` with symbolic links resolved as far as it exists, and "." and ".." removed; a
/// relative path is taken from the working directory. Pure file-system work, no seam needed.
std::string resolvePath(std::string_view path);

}  // namespace pallax
