// The one writer of the lines the server sends: responses (a result or an error) and
// notifications, each compact JSON with its keys in ascending order and "/" as itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.h"
#include "wire/json_value.h"

namespace pallax::mcp {

/// A member that the server adds to a result, its value already written as JSON: what the
/// request's revision asks every result to carry.
struct AddedMember {
  std::string_view key;
  std::string_view json;
};

/// Writes one result response, `{"id":…,"jsonrpc":"2.0","result":{…}}`, straight into its line.
/// The result's own members are written one by one in ascending order of their keys; the
/// added members, also in that order, are put in their places among them.
class ResultWriter {
 public:
  ResultWriter(const AgentValue& id, std::span<const AddedMember> added, std::string& line);
  ResultWriter(const ResultWriter&) = delete;
  ResultWriter& operator=(const ResultWriter&) = delete;

  /// Starts the member `key`, which sorts after every member written before it, and gives the
  /// line, to which the caller appends the member's value.
  std::string& member(std::string_view key);
  /// Writes every member of `object` (nothing for another value) in key order, leaving out
  /// those the server adds.
  /// False, with the line unspecified, when a value holds a number that is not finite.
  bool members(const AgentValue& object);
  /// Ends the result and the line (without its newline).
  void finish();

  /// Starts `line` as the response to `id`, up to the result's value.
  static void open(const AgentValue& id, std::string& line);

 private:
  /// Writes the added members that sort before `key` (all of them when `key` is none).
  void addBefore(const std::string_view* key);

  std::span<const AddedMember> added_;
  std::string& line_;
  bool first_ = true;
};

/// The response line for a handler's result value: an object's members, with the added ones
/// among them (see ResultWriter); any other value as it is. None when the value holds a number
/// that is not finite.
std::optional<std::string> resultLine(const AgentValue& id, const AgentValue& result,
                                      std::span<const AddedMember> added);

/// The response line for an error: {code, message: text[": " detail], data}, where data is
/// {detail} for an error with a detail, or the error's own data. The id is left out when it is
/// null (it could not be read), since clients refuse a null id.
std::string errorLine(const AgentValue& id, const RpcError& error);

/// The notifications/progress line for `token` (a string or an integer).
std::string progressLine(const AgentValue& token, std::int64_t progress, std::string_view message);

}  // namespace pallax::mcp
