// AgentValue: one JSON value, a plain tagged union with its accessors and its equality.
// Reading it is json_reader.h's work, writing it json_writer.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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
  /// An object of `members`; of members that share a key, the last one's value stays, in the
  /// place of the first.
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

}  // namespace pallax
