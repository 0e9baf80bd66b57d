// Writing AgentValues as compact JSON text, in the layout of the relay lines or of what the
// MCP client reads, and the string escaping that every string and key goes through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/json_value.h"

namespace pallax {

/// How the writer lays out a value. Output is always compact JSON in UTF-8.
struct JsonStyle {
  bool sortKeys = false;     ///< members in ascending byte order of their keys, else as stored
  bool escapeSlash = false;  ///< "/" written as "\/"
};

/// Relay lines: members as stored, "/" escaped.
inline constexpr JsonStyle kRelayStyle{false, true};
/// Everything the MCP client reads: keys sorted, "/" as itself.
inline constexpr JsonStyle kClientStyle{true, false};

/// Whether key `a` comes before key `b` when keys are sorted: ascending byte order. Their first
/// bytes settle most comparisons without a call.
inline bool keyBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

/// Appends the JSON form of `value` to `out`: integers as their digits, other numbers as the
/// shortest text that reads back to the same double (with ".0" when that text is whole).
/// Returns false, leaving `out` unspecified, only when a number is not finite, which no read
/// value ever is.
bool writeJSON(const AgentValue& value, JsonStyle style, std::string& out);

/// The JSON form of `value` as a new string; a non-finite number is written as null.
std::string toJSON(const AgentValue& value, JsonStyle style);

/// Appends a double as the shortest text that reads back to it, with ".0" when that text is
/// whole; false, appending nothing, when it is not finite.
bool writeJSONNumber(double value, std::string& out);

/// Appends `text` as a JSON string literal (quotes included). `text` must be valid UTF-8.
void writeJSONString(std::string_view text, bool escapeSlash, std::string& out);

/// How many bytes at the start of `text` a JSON string holds as they are: up to the first one
/// that is escaped (all of them when none is).
std::size_t plainLength(std::string_view text, bool escapeSlash);

/// Starts a member of an object written by hand: a comma unless it is the `first`, then `name`
/// quoted and a colon. `name` is one of the code's own names, which hold nothing to escape.
void writeMemberKey(std::string_view name, bool first, std::string& out);

}  // namespace pallax
