#include "wire/relay_records.h"

#include <simdjson.h>

#include <charconv>
#include <utility>

namespace pallax {

namespace {

AgentFailure invalidReply(std::string message) { return {"invalid_reply", std::move(message)}; }

AgentFailure invalidRequest(std::string message) { return {"invalid_request", std::move(message)}; }

/// Appends the members of a relay line, each after a comma but the first.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  /// Starts a member: its key and the colon; the caller appends the value.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    writeJSONString(name, true, out_);
    out_.push_back(':');
    return out_;
  }

  void text(std::string_view name, std::string_view value) {
    writeJSONString(value, true, key(name));
  }

  template <class Integer>
  void integer(std::string_view name, Integer value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    key(name).append(digits, result.ptr);
  }

  /// Writes a value; a non-finite number, which no read value holds, goes out as null.
  void value(std::string_view name, const AgentValue& value) {
    std::string& out = key(name);
    const std::size_t mark = out.size();
    if (!writeJSON(value, kRelayStyle, out)) {
      out.resize(mark);
      out.append(toJSON(value, kRelayStyle));
    }
  }

  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

/// The value of a member, or null when it is absent or JSON null.
const AgentValue* present(const AgentValue& object, std::string_view key) {
  const AgentValue* value = object.find(key);
  return value && !value->isNull() ? value : nullptr;
}

/// The failure that `value` spells, or none when it lacks a string code or message.
std::optional<AgentFailure> readFailure(const AgentValue& value) {
  const AgentValue* code = value.find("code");
  const AgentValue* message = value.find("message");
  if (!code || !code->asString() || !message || !message->asString()) return std::nullopt;
  return AgentFailure{*code->asString(), *message->asString()};
}

// ---------------------------------------------------------------------------------------------
// The application's side: reading a request

/// The digits of the last `deadline` member of a line that has already read as JSON, as an
/// unsigned 64-bit integer. AgentValue holds integers above INT64_MAX only as doubles, so the
/// exact value comes from the line's own text.
std::optional<std::uint64_t> unsignedDeadline(std::string_view line) {
  namespace ondemand = simdjson::ondemand;
  ondemand::parser parser;
  const simdjson::padded_string padded(line);
  ondemand::document document;
  ondemand::object object;
  if (parser.iterate(padded).get(document) || document.get_object().get(object)) {
    return std::nullopt;
  }
  std::string_view token;
  for (auto entry : object) {
    if (entry.error()) return std::nullopt;
    ondemand::field& field = entry.value_unsafe();
    std::string_view key;
    if (field.unescaped_key().get(key)) return std::nullopt;
    if (key == "deadline") token = field.value().raw_json_token();
  }
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  std::uint64_t deadline = 0;
  const char* const last = token.data() + token.size();
  const auto result = std::from_chars(token.data(), last, deadline);
  if (token.empty() || result.ec != std::errc() || result.ptr != last) return std::nullopt;
  return deadline;
}

Outcome<AgentTurnAddress> readTurn(const AgentValue& value) {
  const AgentValue* matchID = value.find("matchID");
  const AgentValue* gameID = value.find("gameID");
  const AgentValue* turnID = value.find("turnID");
  if (!matchID || !matchID->asString() || !gameID || !gameID->asInteger() || !turnID ||
      !turnID->asInteger()) {
    return invalidRequest("The turn needs a string matchID and integer gameID and turnID.");
  }
  return AgentTurnAddress{*matchID->asString(), *gameID->asInteger(), *turnID->asInteger()};
}

Outcome<AgentClientInfo> readHello(const AgentValue& value) {
  if (!value.asObject()) return invalidRequest("The hello is not an object.");
  AgentClientInfo info;
  for (auto [key, field] : {std::pair{"name", &info.name}, std::pair{"title", &info.title}}) {
    if (const AgentValue* text = present(value, key)) {
      if (!text->asString()) return invalidRequest("The hello's name and title must be strings.");
      *field = *text->asString();
    }
  }
  return info;
}

/// Reads every optional member of a request but `deadline`.
std::optional<AgentFailure> readRequestMembers(const AgentValue& line, AgentRequest& request) {
  if (const AgentValue* tool = present(line, "tool")) {
    request.tool = tool->asString() ? toolNamed(*tool->asString()) : std::nullopt;
    if (!request.tool) return invalidRequest("The request names no known tool.");
  }
  if (const AgentValue* turn = present(line, "turn")) {
    auto address = readTurn(*turn);
    if (!address) return address.error();
    request.turn = std::move(address).value();
  }
  if (const AgentValue* input = present(line, "input")) {
    auto arguments = readAgentInput(*input);
    if (!arguments) return invalidRequest(arguments.error().message);
    request.input = std::move(arguments).value();
  }
  if (const AgentValue* cancelID = present(line, "cancelID")) {
    if (!cancelID->asString()) return invalidRequest("The cancelID is not a string.");
    request.cancelID = *cancelID->asString();
  }
  if (const AgentValue* hello = present(line, "hello")) {
    auto info = readHello(*hello);
    if (!info) return info.error();
    request.hello = std::move(info).value();
  }
  return std::nullopt;
}

}  // namespace

AgentValue errorValue(const AgentFailure& failure) {
  AgentValue error = AgentValue::emptyObject();
  error.set("code", AgentValue(failure.code)).set("message", AgentValue(failure.message));
  AgentValue value = AgentValue::emptyObject();
  value.set("error", std::move(error));
  return value;
}

std::string encodeRequest(const AgentRequest& request) {
  std::string line;
  line.reserve(256);
  LineWriter writer(line);
  writer.text("id", request.id);
  if (request.tool) writer.text("tool", wireName(*request.tool));
  if (request.turn) {
    LineWriter turn(writer.key("turn"));
    turn.text("matchID", request.turn->matchID);
    turn.integer("gameID", request.turn->gameID);
    turn.integer("turnID", request.turn->turnID);
    turn.close();
  }
  if (request.input) writeRelayText(*request.input, writer.key("input"));
  // Written from the unsigned integer itself: a deadline above INT64_MAX keeps every digit.
  if (request.deadline) writer.integer("deadline", *request.deadline);
  if (request.cancelID) writer.text("cancelID", *request.cancelID);
  if (request.hello) {
    LineWriter hello(writer.key("hello"));
    if (request.hello->name) hello.text("name", *request.hello->name);
    if (request.hello->title) hello.text("title", *request.hello->title);
    hello.close();
  }
  writer.close();
  return line;
}

namespace {

/// The reply's id and failure from the members of a read line; `onValue` gets the value member
/// when the line still holds one. Fails as decodeReply() does.
template <class Reply, class OnValue>
Outcome<Reply> readReply(Outcome<AgentValue> parsed, OnValue onValue) {
  if (!parsed) return invalidReply("The reply line is not JSON: " + parsed.error().message);
  AgentValue::Object* members = parsed->asObject();
  if (!members) return invalidReply("The reply line is not a JSON object.");
  Reply reply;
  bool hasID = false;
  for (AgentValue::Member& member : *members) {
    const std::string_view key = member.key;
    if (key == "id") {
      if (!member.value.asString()) return invalidReply("The reply's id is not a string.");
      reply.id = std::move(*member.value.asString());
      hasID = true;
    } else if (key == "value") {
      onValue(reply, member.value);
    } else if (key == "failure") {
      if (member.value.isNull()) continue;
      reply.failure = readFailure(member.value);
      if (!reply.failure) {
        return invalidReply("The reply's failure needs a string code and a string message.");
      }
    }
  }
  if (!hasID) return invalidReply("The reply line has no id.");
  return reply;
}

}  // namespace

Outcome<AgentReply> decodeReply(std::string_view line) {
  // The members move out of the read value: a large result is never copied.
  return readReply<AgentReply>(readJSON(line), [](AgentReply& reply, AgentValue& value) {
    if (!value.isNull()) reply.value = std::move(value);
  });
}

Outcome<AgentReplyText> decodeReplyText(std::string_view line) {
  KeptMember kept{"value", kClientStyle, std::nullopt};
  Outcome<AgentReplyText> reply =
      readReply<AgentReplyText>(readJSON(line, kept), [](AgentReplyText&, AgentValue&) {});
  if (reply && kept.text && *kept.text != "null") reply->value = ClientJSON{std::move(*kept.text)};
  return reply;
}

std::string encodeReply(const AgentReply& reply) {
  std::string line;
  LineWriter writer(line);
  writer.text("id", reply.id);
  if (reply.value) writer.value("value", *reply.value);
  if (reply.failure) {
    LineWriter failure(writer.key("failure"));
    failure.text("code", reply.failure->code);
    failure.text("message", reply.failure->message);
    failure.close();
  }
  writer.close();
  return line;
}

Outcome<AgentRequest> decodeRequest(std::string_view line) {
  auto parsed = readJSON(line);
  if (!parsed) return invalidRequest("The request line is not JSON: " + parsed.error().message);
  if (!parsed->asObject()) return invalidRequest("The request line is not a JSON object.");
  const AgentValue* id = parsed->find("id");
  if (!id || !id->asString()) return invalidRequest("The request line has no string id.");
  AgentRequest request;
  request.id = *id->asString();
  if (auto failure = readRequestMembers(*parsed, request)) return *failure;
  if (const AgentValue* deadline = present(*parsed, "deadline")) {
    if (auto integer = deadline->asInteger(); integer && *integer >= 0) {
      request.deadline = static_cast<std::uint64_t>(*integer);
    } else if (deadline->asNumber()) {
      request.deadline = unsignedDeadline(line);
    }
    if (!request.deadline) {
      return invalidRequest("The deadline is not an integer from 0 to 18446744073709551615.");
    }
  }
  return request;
}

}  // namespace pallax
