/*
 * Builds each outgoing line by appending JSON text to one string, in key order, with no merged
 * copy of the result. ResultWriter opens the response, and before each member it writes the added
 * members that sort earlier; finish() writes those left over and closes the line. Only the front
 * of the added list is ever compared, so that list must arrive sorted. A result that is not an
 * object goes through resultLine() without any added members.
 */
#include "mcp/response.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "wire/json_writer.h"

namespace pallax::mcp {

// Every line's own keys are written in ascending order by hand: "error" < "id" < "jsonrpc" <
// "method" < "params" < "result".

ResultWriter::ResultWriter(const AgentValue& id, std::span<const AddedMember> added,
                           std::string& line)
    : added_(added), line_(line) {
  open(id, line_);
  line_ += '{';
}

void ResultWriter::open(const AgentValue& id, std::string& line) {
  line += "{\"id\":";
  writeJSON(id, kClientStyle, line);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
}

void ResultWriter::addBefore(const std::string_view* key) {
  // The front is taken while it sorts strictly before the key: with _meta, resultType and ttlMs
  // pending, "supportedVersions" lets out the first two and ttlMs waits. An equal key stays
  // pending and would follow as a duplicate, so a caller of member() must not pass one.
  while (!added_.empty() && (!key || added_.front().key < *key)) {
    writeMemberKey(added_.front().key, std::exchange(first_, false), line_);
    line_ += added_.front().json;
    added_ = added_.subspan(1);
  }
}

std::string& ResultWriter::member(std::string_view key) {
  addBefore(&key);
  writeMemberKey(key, std::exchange(first_, false), line_);
  return line_;
}

bool ResultWriter::members(const AgentValue& object) {
  const AgentValue::Object* all = object.asObject();
  if (!all) return true;
  std::vector<const AgentValue::Member*> sorted;
  sorted.reserve(all->size());
  for (const AgentValue::Member& entry : *all) {
    // The server's value wins over the result's own. This has to be settled before the writing
    // loop, because addBefore() shrinks the list searched here.
    const bool isAdded = std::any_of(added_.begin(), added_.end(),
                                     [&](const AddedMember& add) { return add.key == entry.key; });
    if (!isAdded) sorted.push_back(&entry);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return keyBefore(a->key, b->key); });
  for (const AgentValue::Member* entry : sorted) {
    const std::string_view key = entry->key;
    addBefore(&key);
    // A key of a value needs escaping, unlike the code's own names.
    if (!std::exchange(first_, false)) line_ += ',';
    writeJSONString(entry->key, false, line_);
    line_ += ':';
    if (!writeJSON(entry->value, kClientStyle, line_)) return false;
  }
  return true;
}

void ResultWriter::finish() {
  addBefore(nullptr);
  // One brace ends the result, the other the response that open() began.
  line_ += "}}";
}

std::optional<std::string> resultLine(const AgentValue& id, const AgentValue& result,
                                      std::span<const AddedMember> added) {
  std::string line;
  if (result.asObject()) {
    ResultWriter writer(id, added, line);
    if (!writer.members(result)) return std::nullopt;
    writer.finish();
    return line;
  }
  // There is no result object to close here, so a single brace ends the line.
  ResultWriter::open(id, line);
  if (!writeJSON(result, kClientStyle, line)) return std::nullopt;
  line += '}';
  return line;
}

std::string errorLine(const AgentValue& id, const RpcError& error) {
  std::string line = "{\"error\":{\"code\":";
  char digits[16];
  line.append(digits,
              std::to_chars(digits, digits + sizeof digits, static_cast<int>(error.code)).ptr);
  // The error's own data is already JSON and goes in unescaped, ahead of any detail; the detail
  // still reaches the message below.
  if (!error.data.empty()) {
    line += ",\"data\":";
    line += error.data;
  } else if (error.detail) {
    line += ",\"data\":{\"detail\":";
    writeJSONString(*error.detail, false, line);
    line += '}';
  }
  line += ",\"message\":";
  std::string message(errorText(error.code));
  if (error.detail) message += ": " + *error.detail;
  writeJSONString(message, false, line);
  line += '}';
  if (!id.isNull()) {
    line += ",\"id\":";
    writeJSON(id, kClientStyle, line);
  }
  line += ",\"jsonrpc\":\"2.0\"}";
  return line;
}

std::string progressLine(const AgentValue& token, std::int64_t progress, std::string_view message) {
  // "progress" is a prefix of "progressToken", so it sorts first.
  std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)";
  writeJSONString(message, false, line);
  line += ",\"progress\":";
  // The longest 64-bit value takes 20 characters, so the conversion cannot run out of room.
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, progress).ptr);
  line += ",\"progressToken\":";
  writeJSON(token, kClientStyle, line);
  line += "}}";
  return line;
}

}  // namespace pallax::mcp
