/*
 * Turns calls, requests and replies into one-line JSON objects and reads such lines back. The
 * encoders append members straight to a string through LineWriter. A request line is first read
 * into an AgentValue tree, from which the members are checked and copied, while a reply line is
 * parsed in place by the simdjson parser that AgentReplyReader keeps from one read to the next.
 * What a reply view lends therefore lies in the reader and must be used before the next read() or
 * trim(). Input that does not fit comes back as an AgentFailure.
 */
#include "wire/relay_records.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <utility>

#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {

namespace {

AgentFailure invalidReply(std::string message) { return {"invalid_reply", std::move(message)}; }

AgentFailure invalidRequest(std::string message) { return {"invalid_request", std::move(message)}; }

/// Appends the members of a relay line, each after a comma but the first.
class LineWriter {
 public:
  // Opens the object at once, but nothing closes it on destruction: each writer needs its own
  // close(). A nested writer appends to the same string, so it must be closed before the outer one
  // writes again.
  explicit LineWriter(std::string& out) : out_(out) { out_.push_back('{'); }

  /// Starts a member: its key and the colon; the caller appends the value.
  std::string& key(std::string_view name) {
    // exchange() yields true for the first member and false from then on, which is what places the
    // commas.
    writeMemberKey(name, std::exchange(first_, false), out_);
    return out_;
  }

  void text(std::string_view name, std::string_view value) {
    // Passing true escapes "/", in line with kRelayStyle: a/b goes out as "a\/b".
    writeJSONString(value, true, key(name));
  }

  template <class Integer>
  void integer(std::string_view name, Integer value) {
    // A 64-bit integer takes at most 20 characters, as -9223372036854775808 does, so the
    // conversion has room for it.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    key(name).append(digits, result.ptr);
  }

  /// Writes a value; a non-finite number, which no read value holds, goes out as null.
  void value(std::string_view name, const AgentValue& value) {
    std::string& out = key(name);
    // Marked after the key and colon, so that a failed write loses just its partial value, say
    // "[1,", and the second attempt follows the same key.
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

// ---------------------------------------------------------------------------------------------
// The application's side: reading a request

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
  // Each key is paired with a pointer to the field it fills, so copying the pair in the loop still
  // writes into `info`. An absent or null member leaves its field unset.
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
  // An empty result means success here, the reverse of an Outcome. The first bad member ends the
  // reading and leaves `request` partly filled, so a caller must drop it on failure.
  if (const AgentValue* tool = present(line, "tool")) {
    // A tool that is not a string and a name that toolNamed() does not know both end as nullopt,
    // so one test refuses both.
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
    // Only the message is kept; the failure goes out under the invalid_request code whatever code
    // the input's reader gave.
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

// Gives the shape {"error":{"code":"...","message":"..."}}.
AgentValue errorValue(const AgentFailure& failure) {
  AgentValue error = AgentValue::emptyObject();
  error.set("code", AgentValue(failure.code)).set("message", AgentValue(failure.message));
  AgentValue value = AgentValue::emptyObject();
  value.set("error", std::move(error));
  return value;
}

namespace {

/// The members that a tool call's request line starts with, each when present.
void writeCallMembers(LineWriter& writer, std::string_view id, std::optional<AgentTool> tool,
                      const AgentTurnAddress* turn, const AgentInput* input) {
  writer.text("id", id);
  if (tool) writer.text("tool", wireName(*tool));
  if (turn) {
    LineWriter address(writer.key("turn"));
    address.text("matchID", turn->matchID);
    address.integer("gameID", turn->gameID);
    address.integer("turnID", turn->turnID);
    address.close();
  }
  if (input) writeRelayText(*input, writer.key("input"));
}

}  // namespace

// Writes a call from its parts without an AgentRequest being built first. A null `turn` or `input`
// leaves that member out; the tool and the deadline are written in each call line.
std::string encodeCall(std::string_view id, AgentTool tool, const AgentTurnAddress* turn,
                       const AgentInput* input, std::uint64_t deadline) {
  std::string line;
  line.reserve(256);
  LineWriter writer(line);
  writeCallMembers(writer, id, tool, turn, input);
  writer.integer("deadline", deadline);
  writer.close();
  return line;
}

std::string encodeRequest(const AgentRequest& request) {
  std::string line;
  line.reserve(256);
  LineWriter writer(line);
  // The optionals become pointers, null when unset, to fit the helper shared with encodeCall().
  // They point into `request` and are used during this call alone.
  writeCallMembers(writer, request.id, request.tool, request.turn ? &*request.turn : nullptr,
                   request.input ? &*request.input : nullptr);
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

struct AgentReplyReader::Impl {
  /// A parser grown past this for one long line is given back once it has been used.
  static constexpr std::size_t kKeptCapacity = std::size_t{8} << 20;

  simdjson::dom::parser parser;
  simdjson::dom::element value;  ///< the value of the last reply read
};

AgentReplyReader::AgentReplyReader() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying Impl needs its complete type.
AgentReplyReader::~AgentReplyReader() = default;

Outcome<AgentReplyView> AgentReplyReader::read(std::string_view line) {
  simdjson::dom::parser& parser = impl_->parser;
  // From an empty parser, a line of 300 bytes allocates 4096; a later one of 5000 allocates 8192,
  // twice the old capacity. The allocation also sets the depth limit, which a parser replaced by
  // trim() has to be given again.
  if (line.size() > parser.capacity()) {
    // Grown ahead of need, so that replies that grow a little at a time do not each grow it.
    const std::size_t capacity = std::max({line.size(), 2 * parser.capacity(), std::size_t{4096}});
    if (parser.allocate(capacity, kMaxJsonDepth) != simdjson::SUCCESS)
      return invalidReply("The reply line is too long to read.");
  }
  simdjson::dom::object root;
  // The false means the line is not copied first, so the bytes after it must be readable up to
  // simdjson's padding; LineFramer lends its lines with such room. get() returns an error code, so
  // a true condition is a failure, be it bad JSON or a root that is not an object.
  if (parser.parse(line.data(), line.size(), false).get_object().get(root)) {
    return invalidReply("The reply line is not a JSON object.");
  }
  // The last member of a name counts.
  std::optional<simdjson::dom::element> id, value, failure;
  // Walked by hand because simdjson's lookup by key stops at the first match: of "id":"a" and
  // "id":"b", this keeps "b".
  for (auto [key, member] : root) {
    if (key == "id") {
      id = member;
    } else if (key == "value") {
      value = member;
    } else if (key == "failure") {
      failure = member;
    }
  }
  AgentReplyView reply;
  if (failure && !failure->is_null()) {
    std::string_view code, message;
    // Indexing a failure that is not an object yields an error too, so this one test also refuses
    // "failure":3.
    if ((*failure)["code"].get(code) || (*failure)["message"].get(message)) {
      return invalidReply("The reply's failure needs a string code and a string message.");
    }
    // Copied into strings, since both views point into the parser's buffer, which the next parse
    // overwrites.
    reply.failure = AgentFailure{std::string(code), std::string(message)};
  }
  if (!id) return invalidReply("The reply line has no id.");
  if (id->get(reply.id)) return invalidReply("The reply's id is not a string.");
  if (value && !value->is_null()) {
    // JsonView keeps a pointer to its element, and the local `value` ends with this function, so
    // the element is first moved to a place that outlives the call. The next reply with a value
    // overwrites it.
    impl_->value = *value;
    reply.value.emplace(impl_->value);
  }
  return reply;
}

void AgentReplyReader::trim() {
  // Replacing the parser frees the document under the last reply's view, so this must wait until
  // that reply has been used. A capacity of exactly 8 MiB is kept.
  if (impl_->parser.capacity() > Impl::kKeptCapacity) impl_->parser = simdjson::dom::parser();
}

std::string encodeReply(const AgentReply& reply) {
  std::string line;
  LineWriter writer(line);
  writer.text("id", reply.id);
  // Value and failure are tested separately: a reply with both writes both, and one with neither
  // is just its id.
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
  // A returned failure is what makes this condition true; an empty optional lets the reading go on
  // to the deadline.
  if (auto failure = readRequestMembers(*parsed, request)) return *failure;
  if (const AgentValue* deadline = present(*parsed, "deadline")) {
    if (auto integer = deadline->asInteger(); integer && *integer >= 0) {
      request.deadline = static_cast<std::uint64_t>(*integer);
    } else if (deadline->asNumber()) {
      // Above INT64_MAX a value holds the deadline only as a double: its digits are read again.
      request.deadline = readUnsignedMember(line, "deadline");
    }
    // A deadline of another kind, such as "soon", takes neither branch above and is still unset
    // here, so it is refused rather than taken for no deadline. A null one counts as absent and
    // does not get this far.
    if (!request.deadline) {
      return invalidRequest("The deadline is not an integer from 0 to 18446744073709551615.");
    }
  }
  return request;
}

}  // namespace pallax
