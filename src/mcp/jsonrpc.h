// JSON-RPC 2.0 messages: what one input line holds, and the response lines written back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.h"
#include "wire/json_value.h"

namespace pallax::mcp {

/// The standard text of an error code.
std::string_view errorText(ErrorCode code);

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

/// The response line for a handler's result; none for a cancelled request, which gets no
/// response. A result that cannot be written as JSON is answered with an internal error.
std::optional<std::string> responseLine(const AgentValue& id, const HandlerResult& result);

/// The response line for an error; the id is left out when it is null, since clients refuse
/// a null id.
std::string errorLine(const AgentValue& id, const RpcError& error);

/// Appends the response line of a deferred result to `out`.
void writeDeferredLine(const AgentValue& id, const DeferredResult& result, std::string& out);

}  // namespace pallax::mcp
