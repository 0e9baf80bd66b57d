// Reads any bytes as a reply line, as the command reads one. Whatever reads must read with
// readJSON() too, whose rules a reply keeps, and write and read back alike: its value's client
// text reads with readJSON(), and the reply that the application's side writes of what was read
// reads as the same id, failure and client text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wire/json_reader.h"
#include "wire/relay_records.h"

namespace {

/// Reads `line` where it lies, with the padding after it that a LineFramer lends a line.
pallax::Outcome<pallax::AgentReplyView> readPadded(pallax::AgentReplyReader& reader,
                                                   std::string& line) {
  const std::size_t size = line.size();
  line.resize(size + pallax::kJsonPadding);
  return reader.read(std::string_view(line).substr(0, size));
}

/// The client text of a reply's value; none when it has no value.
std::optional<std::string> clientText(const pallax::AgentReplyView& reply) {
  if (!reply.value) return std::nullopt;
  std::string text;
  reply.value->write(text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string line(bytes);
  pallax::AgentReplyReader reader;
  auto reply = readPadded(reader, line);
  if (!reply.ok()) {
    if (reply.error().code != "invalid_reply") std::abort();
    return 0;
  }
  if (!pallax::readJSON(bytes).ok()) std::abort();
  const std::optional<std::string> text = clientText(*reply);
  pallax::AgentReply record{std::string(reply->id), std::nullopt, reply->failure};
  if (text) {
    auto value = pallax::readJSON(*text);
    if (!value.ok()) std::abort();
    record.value = std::move(*value);
  }
  std::string again = pallax::encodeReply(record);
  auto back = readPadded(reader, again);
  if (!back.ok() || back->id != record.id || back->failure != record.failure ||
      clientText(*back) != text) {
    std::abort();
  }
  return 0;
}
