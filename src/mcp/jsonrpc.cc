/*
 * Sorts one input line into a request, notification, response or invalid message. The members are
 * picked out in one read, then checked in a fixed order, and the first check that fails decides
 * the error. The id is checked early, so that later errors can be answered under it.
 */
#include "mcp/jsonrpc.h"

#include <array>
#include <utility>

#include "wire/json_reader.h"

namespace pallax::mcp {
namespace {

// Leaves the kind at its default, invalid. Without an id the answer goes out under null.
Message invalid(ErrorCode code, std::string detail, AgentValue id = nullptr) {
  Message message;
  message.id = std::move(id);
  message.error = {code, std::move(detail)};
  return message;
}

}  // namespace

bool isValidId(const AgentValue& id) {
  return id.asString() || id.kind() == AgentValue::Kind::integer;
}

std::string_view errorText(ErrorCode code) {
  switch (code) {
    case ErrorCode::parseError:
      return "Parse error";
    case ErrorCode::invalidRequest:
      return "Invalid Request";
    case ErrorCode::methodNotFound:
      return "Method not found";
    case ErrorCode::invalidParams:
      return "Invalid params";
    case ErrorCode::internalError:
      return "Internal error";
    case ErrorCode::unsupportedProtocolVersion:
      return "Unsupported protocol version";
    case ErrorCode::tooManyRequests:
      return "Too many requests";
  }
  // Reached only by a value outside the enumerators; without a default case the compiler can warn
  // of a code left out above.
  return "Internal error";
}

Message readMessage(std::string_view line) {
  // The members a message is made of; an answer has a result or an error.
  std::array<RootMember, 6> members{
      {{"id"}, {"jsonrpc"}, {"method"}, {"params"}, {"result"}, {"error"}}};
  // These names bind by position, so they must follow the order of the array above.
  auto& [id, jsonrpc, method, params, result, error] = members;
  Outcome<AgentValue::Kind> kind = readMembers(line, members);
  if (!kind) return invalid(ErrorCode::parseError, kind.error().message);
  if (*kind != AgentValue::Kind::object) {
    return invalid(ErrorCode::invalidRequest, *kind == AgentValue::Kind::array
                                                  ? "Batches are not supported."
                                                  : "The message is not a JSON object.");
  }

  // Comes before the id and version checks, so that even a malformed response is ignored rather
  // than answered with an error.
  if (!method.found && (result.found || error.found)) {
    Message response;
    response.kind = Message::Kind::response;
    return response;
  }
  // An explicit null id is refused here; only an absent id makes a notification.
  if (id.found && !isValidId(id.value))
    return invalid(ErrorCode::invalidRequest, "The id must be a string or an integer.");

  const std::string* version = jsonrpc.value.asString();
  if (!version || *version != "2.0")
    return invalid(ErrorCode::invalidRequest, "The jsonrpc member must be \"2.0\".",
                   std::move(id.value));
  // Points into the parsed value, so that the name can be moved out below without a copy.
  std::string* name = method.value.asString();
  if (!name)
    return invalid(ErrorCode::invalidRequest, "The method must be a string.", std::move(id.value));
  if (params.found && !params.value.asObject())
    return invalid(ErrorCode::invalidRequest, "The params must be an object.", std::move(id.value));

  Message message;
  message.kind = id.found ? Message::Kind::request : Message::Kind::notification;
  message.method = std::move(*name);
  message.id = std::move(id.value);
  // Handlers can thus read params as an object without a null check.
  message.params = params.found ? std::move(params.value) : AgentValue::emptyObject();
  return message;
}

// The prefix keeps the types apart: the string "7" gives "s7", the integer 7 gives "i7".
std::string idKey(const AgentValue& id) {
  if (const std::string* text = id.asString()) return "s" + *text;
  // Appended rather than prefixed: GCC 12 warns of an overlap that cannot happen otherwise.
  std::string key = "i";
  key += std::to_string(id.asInteger().value_or(0));
  return key;
}

}  // namespace pallax::mcp
