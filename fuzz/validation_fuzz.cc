// Reads any bytes as JSON and, when they hold an object, validates it against every group.
// Each validation must end with a refusal of its own code or with a record whose relay text
// reads back to the same record, and is the text that the writer gives the value it reads as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/validation.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = pallax::readJSON(text);
  if (!value.ok() || !value->asObject()) return 0;
  for (int g = 0; g <= static_cast<int>(pallax::AgentToolGroup::setup); ++g) {
    auto input = pallax::makeAgentInput(*value->asObject(), static_cast<pallax::AgentToolGroup>(g));
    if (!input.ok()) {
      if (input.error().code != "invalid_arguments" || input.error().message.empty()) std::abort();
      continue;
    }
    std::string relayText;
    pallax::writeRelayText(*input, relayText);
    auto form = pallax::readJSON(relayText);
    if (!form.ok()) std::abort();
    auto readBack = pallax::readAgentInput(*form);
    if (!readBack.ok() || !(*readBack == *input)) std::abort();
    if (relayText != pallax::toJSON(*form, pallax::kRelayStyle)) std::abort();
  }
  return 0;
}
