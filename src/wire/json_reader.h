// Reading JSON text into AgentValues: one walk over the whole text that visits, and so checks,
// every value, whether it builds the whole value or only some members of a root object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/failure.h"
#include "wire/json_value.h"

namespace pallax {

/// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxJsonDepth = 512;

/// The bytes that a text read in place must have after it, readable whatever they hold.
inline constexpr std::size_t kJsonPadding = 64;

/// Reads one whole JSON text (surrounding whitespace allowed, nothing else after it). A number
/// written as digits alone that fits a signed 64-bit integer reads as an integer; any other
/// number, an unsigned one above INT64_MAX too, as the nearest double. Of members that share a
/// key, the last one's value stays, in the place of the first. Fails with code "invalid_json"
/// on malformed text, invalid UTF-8, a lone surrogate escape, nesting deeper than
/// kMaxJsonDepth, or a number beyond the range of a double.
Outcome<AgentValue> readJSON(std::string_view text);

/// A member of a root object that readMembers() reads. When the key repeats, the last member
/// counts.
struct RootMember {
  RootMember(std::string_view name) : key(name) {}

  std::string_view key;
  bool found = false;  ///< whether the root object had the member
  AgentValue value;
};

/// Reads as readJSON(text) does, with the same checks and failures, but of a root object reads
/// only the members in `wanted`: the others are checked and dropped, and the object itself is
/// never built. Gives the root's kind; only an object's members are read.
Outcome<AgentValue::Kind> readMembers(std::string_view text, std::span<RootMember> wanted);

/// The member `key` of the root object of `text` (the last, when the key repeats) as an
/// unsigned 64-bit integer, which an AgentValue holds above INT64_MAX only as a double. None
/// when the text does not read, its root is no object, or the member is absent or not an
/// integer from 0 to 18446744073709551615 written as digits alone.
std::optional<std::uint64_t> readUnsignedMember(std::string_view text, std::string_view key);

}  // namespace pallax
