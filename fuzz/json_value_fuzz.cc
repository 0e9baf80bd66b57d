// Reads any bytes as JSON; whatever reads must write and read back to an equal value, in both
// writer styles, and write the same text again. Reading only some members of the root, one as
// text, must agree with the whole read: the same failure, or the members' values, and their
// text as the writer writes it in either style, and in the style that does both.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/json_value.h"

namespace {

void roundTrip(const pallax::AgentValue& value, pallax::JsonStyle style) {
  std::string text;
  if (!pallax::writeJSON(value, style, text)) std::abort();  // no read value is non-finite
  auto again = pallax::readJSON(text);
  if (!again.ok() || !(*again == value)) std::abort();
  if (pallax::toJSON(*again, style) != text) std::abort();
}

/// Reads only the member `key` of the root as a value and one other as text in `style`, and
/// compares with the whole read.
void readSome(std::string_view text, const pallax::Outcome<pallax::AgentValue>& whole,
              std::string_view key, pallax::JsonStyle style) {
  const std::string_view other = key == "v" ? "w" : "v";
  std::array<pallax::RootMember, 2> wanted{{{key}, {other, style}}};
  auto kind = pallax::readMembers(text, wanted);
  if (kind.ok() != whole.ok()) std::abort();
  if (!whole.ok()) {
    if (!(kind.error() == whole.error())) std::abort();
    return;
  }
  if (*kind != whole->kind()) std::abort();
  if (*kind != pallax::AgentValue::Kind::object) return;
  const pallax::AgentValue* value = whole->find(key);
  if (wanted[0].found != (value != nullptr) || (value && !(wanted[0].value == *value))) {
    std::abort();
  }
  const pallax::AgentValue* kept = whole->find(other);
  if (wanted[1].found != (kept != nullptr) ||
      (kept && wanted[1].text != pallax::toJSON(*kept, style))) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pallax::readJSON(text);
  // The root's first key, when it has one, else one that the fuzzer may well write.
  const auto* members = value.ok() ? value->asObject() : nullptr;
  const std::string key = members && !members->empty() ? members->front().key : "v";
  readSome(text, value, key, pallax::kClientStyle);
  readSome(text, value, key, pallax::kRelayStyle);
  readSome(text, value, key, pallax::JsonStyle{true, true});
  if (!value.ok()) {
    if (value.error().code != "invalid_json" || value.error().message.empty()) std::abort();
    return 0;
  }
  roundTrip(*value, pallax::kRelayStyle);
  roundTrip(*value, pallax::kClientStyle);
  return 0;
}
