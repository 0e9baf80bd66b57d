#include "mcp/jsonrpc.h"

#include <array>
#include <utility>

#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax::mcp {
namespace {

Message invalid(ErrorCode code, std::string detail, AgentValue id = nullptr) {
  Message message;
  message.id = std::move(id);
  message.error = {code, std::move(detail)};
  return message;
}

bool isValidId(const AgentValue& id) {
  return id.asString() || id.kind() == AgentValue::Kind::integer;
}

}  // namespace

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
  }
  return "Internal error";
}

Message readMessage(std::string_view line) {
  // The members a message is made of; an answer has a result or an error.
  std::array<RootMember, 6> members{
      {{"id"}, {"jsonrpc"}, {"method"}, {"params"}, {"result"}, {"error"}}};
  auto& [id, jsonrpc, method, params, result, error] = members;
  Outcome<AgentValue::Kind> kind = readMembers(line, members);
  if (!kind) return invalid(ErrorCode::parseError, kind.error().message);
  if (*kind != AgentValue::Kind::object) {
    return invalid(ErrorCode::invalidRequest, *kind == AgentValue::Kind::array
                                                  ? "Batches are not supported."
                                                  : "The message is not a JSON object.");
  }

  if (!method.found && (result.found || error.found)) {
    Message response;
    response.kind = Message::Kind::response;
    return response;
  }
  if (id.found && !isValidId(id.value))
    return invalid(ErrorCode::invalidRequest, "The id must be a string or an integer.");

  const std::string* version = jsonrpc.value.asString();
  if (!version || *version != "2.0")
    return invalid(ErrorCode::invalidRequest, "The jsonrpc member must be \"2.0\".",
                   std::move(id.value));
  std::string* name = method.value.asString();
  if (!name)
    return invalid(ErrorCode::invalidRequest, "The method must be a string.", std::move(id.value));
  if (params.found && !params.value.asObject())
    return invalid(ErrorCode::invalidRequest, "The params must be an object.", std::move(id.value));

  Message message;
  message.kind = id.found ? Message::Kind::request : Message::Kind::notification;
  message.method = std::move(*name);
  message.id = std::move(id.value);
  message.params = params.found ? std::move(params.value) : AgentValue::emptyObject();
  return message;
}

std::string idKey(const AgentValue& id) {
  if (const std::string* text = id.asString()) return "s" + *text;
  // Appended rather than prefixed: GCC 12 warns of an overlap that cannot happen otherwise.
  std::string key = "i";
  key += std::to_string(id.asInteger().value_or(0));
  return key;
}

// Keys are written in ascending order by hand: "error" < "id" < "jsonrpc" < "result".

std::string resultLine(const AgentValue& id, std::string_view resultJSON) {
  std::string line = "{\"id\":";
  writeJSON(id, kClientStyle, line);
  line.reserve(line.size() + resultJSON.size() + 32);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  line += resultJSON;
  line += '}';
  return line;
}

std::string errorLine(const AgentValue& id, const RpcError& error) {
  std::string message(errorText(error.code));
  AgentValue object(AgentValue::Object{});
  object.set("code", AgentValue::integer(static_cast<int>(error.code)));
  if (error.detail) {
    message += ": " + *error.detail;
    object.set("data", AgentValue(AgentValue::Object{{"detail", *error.detail}}));
  }
  object.set("message", std::move(message));

  std::string line = "{\"error\":";
  writeJSON(object, kClientStyle, line);
  if (!id.isNull()) {
    line += ",\"id\":";
    writeJSON(id, kClientStyle, line);
  }
  line += ",\"jsonrpc\":\"2.0\"}";
  return line;
}

}  // namespace pallax::mcp
