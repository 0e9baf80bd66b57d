// Reads any bytes as JSON; whatever reads must write and read back to an equal value, in both
// writer styles, and write the same text again.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pallax::readJSON(text);
  if (!value.ok()) {
    if (value.error().code != "invalid_json" || value.error().message.empty()) std::abort();
    return 0;
  }
  roundTrip(*value, pallax::kRelayStyle);
  roundTrip(*value, pallax::kClientStyle);
  return 0;
}
