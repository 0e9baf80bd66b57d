// Reads any bytes as a reply line; whatever reads must write and read back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/relay_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto reply = pallax::decodeReply(line);
  if (!reply.ok()) {
    if (reply.error().code != "invalid_reply") std::abort();
    return 0;
  }
  auto again = pallax::decodeReply(pallax::encodeReply(*reply));
  if (!again.ok() || again->id != reply->id || again->value != reply->value ||
      again->failure != reply->failure) {
    std::abort();
  }
  return 0;
}
