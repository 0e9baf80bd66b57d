#include "wire/failure.h"

#include <cstring>

namespace pallax {

std::string SystemError::describe() const {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace pallax
