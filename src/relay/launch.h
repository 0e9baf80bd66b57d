// Whether the application of a bundle runs, and the one report of a failed launch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "platform/platform.h"

namespace pallax {

/// The bundle's application: its resolved main executable, and whether a process runs it.
struct ApplicationStatus {
  std::string executable;
  bool running = false;
};

/// Looks for the main executable of the bundle at `bundlePath` among the running processes,
/// comparing resolved paths exactly: a copy of the application elsewhere does not count. None
/// when the bundle names no executable or the process list cannot be read.
std::optional<ApplicationStatus> applicationStatus(Platform& platform, std::string_view bundlePath);

/// The failure of every call waiting when the application could not be opened.
AgentFailure launchFailure();

/// Writes the launch failure's message and a newline to standard error, in one write.
void reportLaunchFailure();

}  // namespace pallax
