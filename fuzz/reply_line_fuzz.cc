// Reads any bytes as a reply line; whatever reads must write and read back alike, and the
// command's own reading, which keeps the value as text, must agree with the whole read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/json_writer.h"
#include "wire/relay_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = pallax::decodeReply(line);
  auto text = pallax::decodeReplyText(line);
  if (reply.ok() != text.ok()) std::abort();
  if (!reply.ok()) {
    if (reply.error().code != "invalid_reply" || !(text.error() == reply.error())) std::abort();
    return 0;
  }
  if (text->id != reply->id || text->failure != reply->failure ||
      text->value.has_value() != reply->value.has_value() ||
      (reply->value && text->value->text != pallax::toJSON(*reply->value, pallax::kClientStyle))) {
    std::abort();
  }
  auto again = pallax::decodeReply(pallax::encodeReply(*reply));
  if (!again.ok() || again->id != reply->id || again->value != reply->value ||
      again->failure != reply->failure) {
    std::abort();
  }
  return 0;
}
