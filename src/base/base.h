// The vocabulary that every other folder shares, and nothing else: the error and outcome
// records that cross every boundary, the identity of the 19 tools (their order and wire
// names), and the clock that deadlines are read on. It includes only the standard library;
// everything else may include it.
//
//   failure.h  AgentFailure, SystemError, StartupError and the Outcome that carries them.
//   tool.h     AgentTool: the tools in list order, and their wire names.
//   clock.h    uptimeNanoseconds(): the monotonic clock, shared with the application.
#pragma once

#include "base/clock.h"
#include "base/failure.h"
#include "base/tool.h"
