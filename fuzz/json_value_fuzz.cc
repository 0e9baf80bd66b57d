// Reads any bytes as JSON; whatever reads must write and read back to an equal value, in both
// writer styles, and write the same text again. Reading only some members of the root, or one
// of them as an unsigned integer, must agree with the whole read. The bytes written as a string
// must be marked alike by every way the writer looks for escapes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/escape_scan.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace {

void roundTrip(const pallax::AgentValue& value, pallax::JsonStyle style) {
  std::string text;
  if (!pallax::writeJSON(value, style, text)) std::abort();  // no read value is non-finite
  auto again = pallax::readJSON(text);
  if (!again.ok() || !(*again == value)) std::abort();
  if (pallax::toJSON(*again, style) != text) std::abort();
}

/// Reads only the members `key` and "w" of the root, and compares with the whole read.
void readSome(std::string_view text, const pallax::Outcome<pallax::AgentValue>& whole,
              std::string_view key) {
  std::array<pallax::RootMember, 2> wanted{{{key}, {"w"}}};
  auto kind = pallax::readMembers(text, wanted);
  if (kind.ok() != whole.ok()) std::abort();
  if (!whole.ok()) {
    if (!(kind.error() == whole.error())) std::abort();
    return;
  }
  if (*kind != whole->kind()) std::abort();
  if (*kind != pallax::AgentValue::Kind::object) return;
  for (const pallax::RootMember& member : wanted) {
    const pallax::AgentValue* value = whole->find(member.key);
    if (member.found != (value != nullptr) || (value && !(member.value == *value))) std::abort();
  }
}

/// Reads the member `key` as an unsigned integer, and compares with the whole read: it is an
/// integer from 0 up, or a double above INT64_MAX that the integer rounds to, or none.
void readUnsigned(std::string_view text, const pallax::Outcome<pallax::AgentValue>& whole,
                  std::string_view key) {
  const auto exact = pallax::readUnsignedMember(text, key);
  const pallax::AgentValue* value = whole.ok() ? whole->find(key) : nullptr;
  if (!exact) {
    // "-0" reads as the integer 0 but is no unsigned integer written as digits alone.
    if (value && value->asInteger() && *value->asInteger() > 0) std::abort();
    return;
  }
  if (!value) std::abort();
  if (auto integer = value->asInteger()) {
    if (*integer < 0 || static_cast<std::uint64_t>(*integer) != *exact) std::abort();
  } else if (!value->asNumber() || *value->asNumber() != static_cast<double>(*exact) ||
             *exact <= static_cast<std::uint64_t>(INT64_MAX)) {
    std::abort();
  }
}

/// Scans every block of sixteen bytes of `text` both ways, which must mark the same bytes.
void escapeAlike(std::string_view text) {
  for (std::size_t from = 0; from + pallax::BlockEscapes::kSize <= text.size(); ++from) {
    for (bool escapeSlash : {false, true}) {
      const pallax::BlockEscapes words = pallax::scanWords(text.data() + from, escapeSlash);
      const pallax::BlockEscapes taken = pallax::scanBlock(text.data() + from, escapeSlash);
      if (words.pairs != taken.pairs || words.controls != taken.controls) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pallax::readJSON(text);
  // The root's first key, when it has one, else one that the fuzzer may well write.
  const auto* members = value.ok() ? value->asObject() : nullptr;
  const std::string key = members && !members->empty() ? members->front().key : "v";
  readSome(text, value, key);
  readUnsigned(text, value, key);
  escapeAlike(text);
  if (!value.ok()) {
    if (value.error().code != "invalid_json" || value.error().message.empty()) std::abort();
    return 0;
  }
  roundTrip(*value, pallax::kRelayStyle);
  roundTrip(*value, pallax::kClientStyle);
  return 0;
}
