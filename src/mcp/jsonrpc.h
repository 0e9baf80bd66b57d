// JSON-RPC 2.0 messages: the error codes and what one input line holds. It knows nothing of
// the server that uses it; response.h writes the lines that go back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/json_value.h"

namespace pallax::mcp {

/// The JSON-RPC error codes, named once.
enum class ErrorCode : int {
  parseError = -32700,
  invalidRequest = -32600,
  methodNotFound = -32601,
  invalidParams = -32602,
  internalError = -32603,
  /// The request's protocol version is not one the server speaks (MCP, from 2026-07-28).
  unsupportedProtocolVersion = -32022,
  /// Too many requests wait for their answers: ours, outside the range JSON-RPC reserves, as
  /// MCP asks of a code it does not define; 429 as in HTTP's Too Many Requests.
  tooManyRequests = -31429,
};

/// The standard text of an error code.
std::string_view errorText(ErrorCode code);

/// An error answer: written as {code, message: text[": " detail], data: {detail}}, or with
/// the error's own `data` (JSON text) in place of {detail} where the protocol defines it.
struct RpcError {
  ErrorCode code;
  std::optional<std::string> detail;
  std::string data = {};
};

/// One input line, classified. A line is read once; its id and params are moved out of the
/// parsed value, never copied.
struct Message {
  enum class Kind {
    request,       ///< a method call with an id: it is answered
    notification,  ///< a method call without an id: never answered
    response,      ///< an answer to a request of ours (we send none): ignored
    invalid,       ///< answered with `error`, under `id` when it could be read
  };

  Kind kind = Kind::invalid;
  std::string method;
  /// A request's id (a string or an integer); for an invalid message, the id when it could be
  /// read, else null.
  AgentValue id;
  /// The params object; an empty object when the message has none.
  AgentValue params;
  RpcError error{ErrorCode::invalidRequest, std::nullopt};
};

/// Parses and classifies one line.
Message readMessage(std::string_view line);

/// A key that tells ids apart by their JSON value: "7" the string and 7 the integer differ.
/// `id` must be a string or an integer.
std::string idKey(const AgentValue& id);

/// Whether `id` may be a request's id: a string or an integer (so may a progress token).
bool isValidId(const AgentValue& id);

}  // namespace pallax::mcp
