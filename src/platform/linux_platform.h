// The Platform of a Linux machine: /proc for processes, the password database for the user's
// home, a bundle's Info.plist for its executable, and posix_spawn for opening the application.
#pragma once

#include "platform/platform.h"

namespace pallax {

class LinuxPlatform final : public Platform {
 public:
  /// The link /proc/self/exe as read.
  std::optional<std::string> ownExecutablePath() override;

  /// The real user's home directory from the password database, joined with ".cache". No
  /// environment variable is read, so the answer cannot be steered by the caller's setting.
  Outcome<std::string, SystemError> userCacheDirectory() override;

  /// bundlePath/Contents/MacOS/<CFBundleExecutable of bundlePath/Contents/Info.plist>, the
  /// property list in XML or binary form. The named file need not exist.
  std::optional<std::string> bundleExecutable(std::string_view bundlePath) override;

  /// The resolved /proc/PID/exe of every process whose link can be read.
  std::optional<std::vector<std::string>> runningExecutables() override;

  /// Starts `executable` in a session of its own, with the null device for its standard
  /// streams, no other inherited descriptor and default signal handling. Its end is heard on
  /// the loop (process_exit.h), which reaps it and reports the exit code, or 128 plus the
  /// signal that ended it.
  std::optional<SystemError> openApplication(const std::string& executable, asio::io_context& loop,
                                             std::function<void(int status)> onExit) override;
};

}  // namespace pallax
