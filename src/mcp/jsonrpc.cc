#include "mcp/jsonrpc.h"

#include <utility>

namespace pallax::mcp {
namespace {

/// The answer to a request whose result cannot be written as JSON (a number that is not finite).
RpcError unwritableResult() {
  return {ErrorCode::internalError, "The result could not be written as JSON."};
}

Message invalid(ErrorCode code, std::string detail, AgentValue id = nullptr) {
  Message message;
  message.id = std::move(id);
  message.error = {code, std::move(detail)};
  return message;
}

bool isValidId(const AgentValue& id) {
  return id.asString() || id.kind() == AgentValue::Kind::integer;
}

/// The members a message is made of, taken out of its object.
struct Members {
  AgentValue* id = nullptr;
  AgentValue* jsonrpc = nullptr;
  AgentValue* method = nullptr;
  AgentValue* params = nullptr;
  bool answers = false;  ///< has a result or an error member
};

Members membersOf(AgentValue::Object& object) {
  Members members;
  for (AgentValue::Member& member : object) {
    const std::string_view key = member.key;
    if (key == "id") members.id = &member.value;
    if (key == "jsonrpc") members.jsonrpc = &member.value;
    if (key == "method") members.method = &member.value;
    if (key == "params") members.params = &member.value;
    if (key == "result" || key == "error") members.answers = true;
  }
  return members;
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
  Outcome<AgentValue> parsed = readJSON(line);
  if (!parsed) return invalid(ErrorCode::parseError, parsed.error().message);
  AgentValue::Object* object = parsed->asObject();
  if (!object) {
    return invalid(ErrorCode::invalidRequest, parsed->asArray()
                                                  ? "Batches are not supported."
                                                  : "The message is not a JSON object.");
  }

  Members members = membersOf(*object);
  if (!members.method && members.answers) {
    Message response;
    response.kind = Message::Kind::response;
    return response;
  }
  if (members.id && !isValidId(*members.id))
    return invalid(ErrorCode::invalidRequest, "The id must be a string or an integer.");
  AgentValue id = members.id ? std::move(*members.id) : AgentValue();

  const std::string* version = members.jsonrpc ? members.jsonrpc->asString() : nullptr;
  if (!version || *version != "2.0")
    return invalid(ErrorCode::invalidRequest, "The jsonrpc member must be \"2.0\".", std::move(id));
  const std::string* method = members.method ? members.method->asString() : nullptr;
  if (!method)
    return invalid(ErrorCode::invalidRequest, "The method must be a string.", std::move(id));
  if (members.params && !members.params->asObject())
    return invalid(ErrorCode::invalidRequest, "The params must be an object.", std::move(id));

  Message message;
  message.kind = members.id ? Message::Kind::request : Message::Kind::notification;
  message.method = *method;
  message.id = std::move(id);
  message.params = members.params ? std::move(*members.params) : AgentValue::emptyObject();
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

std::optional<std::string> responseLine(const AgentValue& id, const HandlerResult& result) {
  if (std::holds_alternative<Cancelled>(result)) return std::nullopt;
  if (const RpcError* error = std::get_if<RpcError>(&result)) return errorLine(id, *error);
  if (const DeferredResult* deferred = std::get_if<DeferredResult>(&result)) {
    std::string line;
    writeDeferredLine(id, *deferred, line);
    return line;
  }
  std::string line = "{\"id\":";
  writeJSON(id, kClientStyle, line);
  line += ",\"jsonrpc\":\"2.0\",\"result\":";
  if (!writeJSON(std::get<AgentValue>(result), kClientStyle, line)) {
    return errorLine(id, unwritableResult());
  }
  line += '}';
  return line;
}

void writeDeferredLine(const AgentValue& id, const DeferredResult& result, std::string& out) {
  std::size_t start = out.size();
  out += "{\"id\":";
  writeJSON(id, kClientStyle, out);
  out += ",\"jsonrpc\":\"2.0\",\"result\":";
  if (!result.write(out)) {
    out.resize(start);
    out += errorLine(id, unwritableResult());
    return;
  }
  out += '}';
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
