/*
 * Tells whether a bundle's application already runs, which decides if the relay opens it, and
 * gives a failed launch one wording for callers and standard error.
 */
#include "relay/launch.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace pallax {
namespace {

constexpr std::string_view kLaunchFailed = "Pallax could not be opened from this command's bundle.";

}  // namespace

std::optional<ApplicationStatus> applicationStatus(Platform& platform,
                                                   std::string_view bundlePath) {
  std::optional<std::string> executable = platform.bundleExecutable(bundlePath);
  // Nothing returned makes the relay fail the launch; a status that is not running makes it open
  // the application.
  if (!executable) return std::nullopt;
  std::optional<std::vector<std::string>> running = platform.runningExecutables();
  if (!running) return std::nullopt;
  // Resolved before the exact match below: a path through a link would equal no running one.
  ApplicationStatus status{resolvePath(*executable), false};
  status.running = std::find(running->begin(), running->end(), status.executable) != running->end();
  return status;
}

AgentFailure launchFailure() { return {"app_launch_failed", std::string(kLaunchFailed)}; }

void reportLaunchFailure() {
  // Joined first, so that one call carries both.
  std::string line = std::string(kLaunchFailed) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nothing is left to tell it to: the calls still fail with the same message.
  }
}

}  // namespace pallax
