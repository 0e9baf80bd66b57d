/*
 * Gives a start-up error its one line: an AgentFailure's own message, or the generic category's
 * text for the error number.
 */
#include "base/failure.h"

#include <system_error>

namespace pallax {

std::string SystemError::describe() const {
  return std::error_code(code, std::generic_category()).message();
}

std::string describe(const StartupError& error) {
  if (const auto* failure = std::get_if<AgentFailure>(&error)) return failure->message;
  return std::get<SystemError>(error).describe();
}

}  // namespace pallax
