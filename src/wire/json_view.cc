#include "wire/json_view.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "wire/json_writer.h"

namespace pallax {
namespace {

using simdjson::dom::element;
using Type = simdjson::dom::element_type;

/// Writes a value as the client reads it; keeps one stack of the members of the objects being
/// written, each object's above its parent's, so it is indexed, never iterated across a write.
class ClientWriter {
 public:
  explicit ClientWriter(std::string& out) : out_(out) {}

  void write(element value) {
    switch (value.type()) {
      case Type::ARRAY: {
        out_ += '[';
        bool first = true;
        const simdjson::dom::array items = value.get_array().value_unsafe();
        for (element item : items) {
          if (!std::exchange(first, false)) out_ += ',';
          write(item);
        }
        out_ += ']';
        return;
      }
      case Type::OBJECT:
        return writeObject(value.get_object().value_unsafe());
      case Type::STRING:
        return writeJSONString(value.get_string().value_unsafe(), false, out_);
      case Type::INT64: {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, value.get_int64().value_unsafe());
        out_.append(digits, end.ptr);
        return;
      }
      case Type::UINT64:
        writeJSONNumber(static_cast<double>(value.get_uint64().value_unsafe()), out_);
        return;
      case Type::DOUBLE:
        // The reader refuses a number beyond the range of a double: this one is finite.
        writeJSONNumber(value.get_double().value_unsafe(), out_);
        return;
      case Type::BOOL:
        out_ += value.get_bool().value_unsafe() ? "true" : "false";
        return;
      case Type::NULL_VALUE:
        out_ += "null";
        return;
    }
  }

 private:
  struct Member {
    std::string_view key;
    element value;
  };

  void writeObject(simdjson::dom::object object) {
    const std::size_t base = members_.size();
    for (auto [key, value] : object) members_.push_back({key, value});
    // Stable: of members that share a key, the last one stays last, and is the one written.
    std::stable_sort(members_.begin() + static_cast<std::ptrdiff_t>(base), members_.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    out_ += '{';
    bool first = true;
    for (std::size_t i = base; i < members_.size(); ++i) {
      const Member member = members_[i];  // a copy: writing the value may grow the stack
      if (i + 1 < members_.size() && members_[i + 1].key == member.key) continue;
      if (!std::exchange(first, false)) out_ += ',';
      writeJSONString(member.key, false, out_);
      out_ += ':';
      write(member.value);
    }
    out_ += '}';
    members_.resize(base);
  }

  std::string& out_;
  std::vector<Member> members_;
};

AgentValue valueOf(element value) {
  switch (value.type()) {
    case Type::ARRAY: {
      AgentValue::Array elements;
      const simdjson::dom::array items = value.get_array().value_unsafe();
      for (element item : items) elements.push_back(valueOf(item));
      return AgentValue(std::move(elements));
    }
    case Type::OBJECT: {
      AgentValue::Object members;
      const simdjson::dom::object fields = value.get_object().value_unsafe();
      for (auto [key, member] : fields) members.push_back({std::string(key), valueOf(member)});
      return AgentValue(std::move(members));  // which settles repeated keys
    }
    case Type::STRING:
      return AgentValue(value.get_string().value_unsafe());
    case Type::INT64:
      return AgentValue::integer(value.get_int64().value_unsafe());
    case Type::UINT64:
      return AgentValue::number(static_cast<double>(value.get_uint64().value_unsafe()));
    case Type::DOUBLE:
      return AgentValue::number(value.get_double().value_unsafe());
    case Type::BOOL:
      return AgentValue::boolean(value.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      break;
  }
  return AgentValue();
}

}  // namespace

void JsonView::write(std::string& out) const { ClientWriter(out).write(*element_); }

AgentValue JsonView::toValue() const { return valueOf(*element_); }

}  // namespace pallax
