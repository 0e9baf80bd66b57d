// AgentValue: one JSON value, with its reader, its two-setting writer and equality.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"

namespace pallax {

/// A JSON value: a tagged union of seven cases. Integers that fit a signed 64-bit integer
/// are kept apart from every other number. Values are plain data: copies are independent.
class AgentValue {
 public:
  enum class Kind : std::uint8_t { object, array, string, integer, number, boolean, null };

  struct Member;
  /// Members with unique keys, in the order they were read or set. Readers never depend on
  /// the order; the writer either keeps it or sorts by key.
  using Object = std::vector<Member>;
  using Array = std::vector<AgentValue>;

  // The inline constructors are defined below AgentValue::Member: clang instantiates the
  // vector and variant members they use at once, which needs Member complete.
  AgentValue() noexcept;  // null
  AgentValue(Object members);
  AgentValue(Array elements);
  AgentValue(std::string text);
  AgentValue(std::string_view text);
  AgentValue(const char* text);
  AgentValue(std::nullptr_t) noexcept;

  static AgentValue integer(std::int64_t value);
  static AgentValue number(double value);
  static AgentValue boolean(bool value);
  static AgentValue emptyObject();

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  bool isNull() const { return kind() == Kind::null; }

  /// Each accessor gives the payload when the value is of that case, and nothing otherwise.
  const Object* asObject() const { return std::get_if<Object>(&payload_); }
  Object* asObject() { return std::get_if<Object>(&payload_); }
  const Array* asArray() const { return std::get_if<Array>(&payload_); }
  Array* asArray() { return std::get_if<Array>(&payload_); }
  const std::string* asString() const { return std::get_if<std::string>(&payload_); }
  std::string* asString() { return std::get_if<std::string>(&payload_); }
  std::optional<std::int64_t> asInteger() const;
  std::optional<double> asNumber() const;
  std::optional<bool> asBoolean() const;

  /// Makes the value a `T`, one of the payload types above (Object, Array, std::string,
  /// std::int64_t, double, bool, std::nullptr_t), made in place from `args`, and gives it to
  /// fill: a reader fills each value where it lies. An Object filled this way must be left
  /// with no key repeated.
  template <class T, class... Args>
  T& emplace(Args&&... args) {
    return payload_.template emplace<T>(std::forward<Args>(args)...);
  }

  /// The member of an object under `key`, or null when the value is no object or lacks it.
  const AgentValue* find(std::string_view key) const;
  /// Sets a member of an object, replacing one with the same key. The value must be an object.
  AgentValue& set(std::string key, AgentValue value);

  /// Same case and equal payloads; objects compare as sets of members, numbers as doubles.
  friend bool operator==(const AgentValue& a, const AgentValue& b);

 private:
  std::variant<Object, Array, std::string, std::int64_t, double, bool, std::nullptr_t> payload_;
};

struct AgentValue::Member {
  std::string key;
  AgentValue value;
};

inline AgentValue::AgentValue() noexcept : payload_(nullptr) {}
inline AgentValue::AgentValue(std::string_view text) : AgentValue(std::string(text)) {}
inline AgentValue::AgentValue(const char* text) : AgentValue(std::string(text)) {}
inline AgentValue::AgentValue(std::nullptr_t) noexcept : AgentValue() {}
inline AgentValue AgentValue::emptyObject() { return AgentValue(Object{}); }

/// How the writer lays out a value. Output is always compact JSON in UTF-8.
struct JsonStyle {
  bool sortKeys = false;     ///< members in ascending byte order of their keys, else as stored
  bool escapeSlash = false;  ///< "/" written as "\/"
};

/// Relay lines: members as stored, "/" escaped.
inline constexpr JsonStyle kRelayStyle{false, true};
/// Everything the MCP client reads: keys sorted, "/" as itself.
inline constexpr JsonStyle kClientStyle{true, false};

/// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr int kMaxJsonDepth = 512;

/// Reads one whole JSON text (surrounding whitespace allowed, nothing else after it).
/// Fails with code "invalid_json" on malformed text, invalid UTF-8, a lone surrogate escape,
/// nesting deeper than kMaxJsonDepth, or a number beyond the range of a double.
Outcome<AgentValue> readJSON(std::string_view text);

/// A value held as the MCP client reads it: its compact JSON text, keys sorted and "/" as
/// itself (kClientStyle).
struct ClientJSON {
  std::string text;
  friend bool operator==(const ClientJSON&, const ClientJSON&) = default;
};

/// A member of a root object that readMembers() reads: as a value, or, with `keptAs`, as its
/// text written in that style, exactly as writeJSON() would write the value read. When the key
/// repeats, the last member counts.
struct RootMember {
  RootMember(std::string_view name, std::optional<JsonStyle> textStyle = {})
      : key(name), keptAs(textStyle) {}

  std::string_view key;
  std::optional<JsonStyle> keptAs;
  bool found = false;  ///< whether the root object had the member
  AgentValue value;    ///< the value read, unless kept as text
  std::string text;    ///< the value's text, when kept
};

/// Reads as readJSON(text) does, with the same checks and failures, but of a root object reads
/// only the members in `wanted`: the others are checked and dropped, and the object itself is
/// never built. Gives the root's kind; only an object's members are read.
Outcome<AgentValue::Kind> readMembers(std::string_view text, std::span<RootMember> wanted);

/// Appends the JSON form of `value` to `out`. Returns false, leaving `out` unspecified, only
/// when a number is not finite, which no read value ever is.
bool writeJSON(const AgentValue& value, JsonStyle style, std::string& out);

/// The JSON form of `value` as a new string; a non-finite number is written as null.
std::string toJSON(const AgentValue& value, JsonStyle style);

/// Appends `text` as a JSON string literal (quotes included). `text` must be valid UTF-8.
void writeJSONString(std::string_view text, bool escapeSlash, std::string& out);

/// Starts a member of an object written by hand: a comma unless it is the `first`, then `name`
/// quoted and a colon. `name` is one of the code's own names, which hold nothing to escape.
void writeMemberKey(std::string_view name, bool first, std::string& out);

}  // namespace pallax
