#include "wire/json_value.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace pallax {

namespace {

/// Objects up to this size are searched by a plain scan; larger ones through a hash table.
constexpr std::size_t kSmallObject = 16;

/// Moves the value of each repeated key into the member that first carried the key, then
/// drops the repeats: the later member wins, in the place of the first.
void mergeRepeatedKeys(AgentValue::Object& members) {
  const std::size_t count = members.size();
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(count);
  // Every view is taken before any member moves, so none dangles.
  std::vector<std::size_t> target(count);
  for (std::size_t i = 0; i < count; ++i) {
    target[i] = first.try_emplace(members[i].key, i).first->second;
  }
  // Members move down as repeats drop out, so a repeat's value goes where the member that
  // first carried its key is now, not where it was.
  std::vector<std::size_t> placed(count);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (target[i] != i) {
      members[placed[target[i]]].value = std::move(members[i].value);
    } else {
      placed[i] = kept;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
}

bool hasRepeatedKeys(const AgentValue::Object& members) {
  if (members.size() <= kSmallObject) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (members[i].key == members[j].key) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size());
  for (const auto& member : members) {
    if (!seen.insert(member.key).second) return true;
  }
  return false;
}

const AgentValue* findIn(const AgentValue::Object& members, std::string_view key) {
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

bool sameMembers(const AgentValue::Object& a, const AgentValue::Object& b) {
  if (a.size() != b.size()) return false;
  // Keys are unique, so equal sizes and every member of `a` found equal in `b` is set equality.
  if (a.size() <= kSmallObject) {
    return std::all_of(a.begin(), a.end(), [&](const AgentValue::Member& member) {
      const AgentValue* other = findIn(b, member.key);
      return other && *other == member.value;
    });
  }
  std::unordered_map<std::string_view, const AgentValue*> index;
  index.reserve(b.size());
  for (const auto& member : b) index.emplace(member.key, &member.value);
  return std::all_of(a.begin(), a.end(), [&](const AgentValue::Member& member) {
    auto found = index.find(member.key);
    return found != index.end() && *found->second == member.value;
  });
}

}  // namespace

AgentValue::AgentValue(Object members) : payload_(std::move(members)) {
  Object& stored = std::get<Object>(payload_);
  if (hasRepeatedKeys(stored)) mergeRepeatedKeys(stored);
}

AgentValue::AgentValue(Array elements) : payload_(std::move(elements)) {}

AgentValue::AgentValue(std::string text) : payload_(std::move(text)) {}

AgentValue AgentValue::integer(std::int64_t value) {
  AgentValue result;
  result.payload_ = value;
  return result;
}

AgentValue AgentValue::number(double value) {
  AgentValue result;
  result.payload_ = value;
  return result;
}

AgentValue AgentValue::boolean(bool value) {
  AgentValue result;
  result.payload_ = value;
  return result;
}

std::optional<std::int64_t> AgentValue::asInteger() const {
  if (const auto* value = std::get_if<std::int64_t>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<double> AgentValue::asNumber() const {
  if (const auto* value = std::get_if<double>(&payload_)) return *value;
  return std::nullopt;
}

std::optional<bool> AgentValue::asBoolean() const {
  if (const auto* value = std::get_if<bool>(&payload_)) return *value;
  return std::nullopt;
}

const AgentValue* AgentValue::find(std::string_view key) const {
  const Object* members = asObject();
  return members ? findIn(*members, key) : nullptr;
}

AgentValue& AgentValue::set(std::string key, AgentValue value) {
  Object& members = std::get<Object>(payload_);
  for (auto& member : members) {
    if (member.key == key) {
      member.value = std::move(value);
      return *this;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
  return *this;
}

bool operator==(const AgentValue& a, const AgentValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case AgentValue::Kind::object:
      return sameMembers(*a.asObject(), *b.asObject());
    case AgentValue::Kind::array:
      return *a.asArray() == *b.asArray();
    case AgentValue::Kind::string:
      return *a.asString() == *b.asString();
    case AgentValue::Kind::integer:
      return *a.asInteger() == *b.asInteger();
    case AgentValue::Kind::number:
      return *a.asNumber() == *b.asNumber();
    case AgentValue::Kind::boolean:
      return *a.asBoolean() == *b.asBoolean();
    case AgentValue::Kind::null:
      return true;
  }
  return false;
}

}  // namespace pallax
