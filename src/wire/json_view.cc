#include "wire/json_view.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "wire/json_writer.h"

namespace pallax {
namespace {

using simdjson::dom::element;
using Type = simdjson::dom::element_type;

/// Writes a value as the client reads it. The many small pieces of a value go to a chunk on
/// the stack, which is appended to the output whenever it fills, rather than to the output
/// piece by piece. Keeps one stack of the members of the objects being written, each object's
/// above its parent's, so it is indexed, never iterated across a write.
class ClientWriter {
 public:
  explicit ClientWriter(std::string& out) : out_(out) {}
  ~ClientWriter() { spill(); }
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  void write(element value) {
    switch (value.type()) {
      case Type::ARRAY: {
        put('[');
        bool first = true;
        const simdjson::dom::array items = value.get_array().value_unsafe();
        for (element item : items) {
          if (!std::exchange(first, false)) put(',');
          write(item);
        }
        put(']');
        return;
      }
      case Type::OBJECT:
        return writeObject(value.get_object().value_unsafe());
      case Type::STRING:
        return putString(value.get_string().value_unsafe());
      case Type::INT64: {
        room(24);
        at_ = std::to_chars(at_, at_ + 24, value.get_int64().value_unsafe()).ptr;
        return;
      }
      case Type::UINT64:
        spill();
        writeJSONNumber(static_cast<double>(value.get_uint64().value_unsafe()), out_);
        return;
      case Type::DOUBLE:
        // The reader refuses a number beyond the range of a double: this one is finite.
        spill();
        writeJSONNumber(value.get_double().value_unsafe(), out_);
        return;
      case Type::BOOL:
        return put(value.get_bool().value_unsafe() ? "true" : "false");
      case Type::NULL_VALUE:
        return put("null");
    }
  }

 private:
  struct Member {
    std::string_view key;
    element value;
  };

  static constexpr std::size_t kChunk = 16 * 1024;

  void spill() {
    out_.append(chunk_, static_cast<std::size_t>(at_ - chunk_));
    at_ = chunk_;
  }
  void room(std::size_t bytes) {
    if (static_cast<std::size_t>(chunk_ + kChunk - at_) < bytes) spill();
  }
  void put(char byte) {
    room(1);
    *at_++ = byte;
  }
  void put(std::string_view piece) {
    room(piece.size());
    if (piece.size() > kChunk) return static_cast<void>(out_.append(piece));
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }
  /// Most strings of a value hold nothing to escape, and go out as they are.
  void putString(std::string_view text) {
    if (plainLength(text, false) == text.size()) {
      put('"');
      put(text);
      put('"');
    } else {
      spill();
      writeJSONString(text, false, out_);
    }
  }

  static bool before(const Member& a, const Member& b) { return keyBefore(a.key, b.key); }

  void writeObject(simdjson::dom::object object) {
    const std::size_t base = members_.size();
    for (auto [key, value] : object) members_.push_back({key, value});
    // Stable: of members that share a key, the last one stays last, and is the one written.
    // Many objects come in key order already, and most are small.
    const auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!std::is_sorted(from, members_.end(), before)) {
      if (members_.end() - from <= 16) {
        for (auto at = from + 1; at != members_.end(); ++at) {
          const Member moving = *at;
          auto to = at;
          for (; to != from && before(moving, *(to - 1)); --to) *to = *(to - 1);
          *to = moving;
        }
      } else {
        std::stable_sort(from, members_.end(), before);
      }
    }
    put('{');
    bool first = true;
    for (std::size_t i = base; i < members_.size(); ++i) {
      const Member member = members_[i];  // a copy: writing the value may grow the stack
      if (i + 1 < members_.size() && members_[i + 1].key == member.key) continue;
      if (!std::exchange(first, false)) put(',');
      putString(member.key);
      put(':');
      write(member.value);
    }
    put('}');
    members_.resize(base);
  }

  std::string& out_;
  char chunk_[kChunk];
  char* at_ = chunk_;
  std::vector<Member> members_;
};

}  // namespace

void JsonView::write(std::string& out) const { ClientWriter(out).write(*element_); }

}  // namespace pallax
