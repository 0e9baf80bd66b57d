// The lines exchanged with the application: requests the command writes, replies it reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/failure.h"
#include "base/tool.h"
#include "wire/json_value.h"
#include "wire/json_view.h"
#include "wire/tool_arguments.h"

namespace pallax {

/// The reserved id of the hello and of replies about the whole connection.
inline constexpr std::string_view kSessionID = "session";

struct AgentTurnAddress {
  std::string matchID;
  std::int64_t gameID = 0;
  std::int64_t turnID = 0;
  friend bool operator==(const AgentTurnAddress&, const AgentTurnAddress&) = default;
};

/// What a call relays besides its tool: a turn address for the two turn tools, an input for
/// every other.
using AgentCallArguments = std::variant<AgentTurnAddress, AgentInput>;

/// Who the MCP client is, as it named itself in the handshake.
struct AgentClientInfo {
  std::optional<std::string> name;
  std::optional<std::string> title;
  friend bool operator==(const AgentClientInfo&, const AgentClientInfo&) = default;
};

/// One request line: a tool request (tool, turn or input, deadline), a hello, or a
/// cancellation (cancelID). Absent members are left out of the line.
struct AgentRequest {
  std::string id;
  std::optional<AgentTool> tool;
  std::optional<AgentTurnAddress> turn;
  std::optional<AgentInput> input;
  std::optional<std::uint64_t> deadline;
  std::optional<std::string> cancelID;
  std::optional<AgentClientInfo> hello;
  friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

/// One reply line: a result or a failure for the request with the same id.
struct AgentReply {
  std::string id;
  std::optional<AgentValue> value;
  std::optional<AgentFailure> failure;
};

/// The `AgentValue` form of a failure that goes to the MCP client:
/// {"error": {"code": C, "message": M}}.
AgentValue errorValue(const AgentFailure& failure);

/// Writes a request as one compact line, "/" escaped, without the newline.
std::string encodeRequest(const AgentRequest& request);
/// Writes a tool call's request line from its parts, as encodeRequest() writes the request
/// that holds them, without gathering them into one.
std::string encodeCall(std::string_view id, AgentTool tool, const AgentTurnAddress* turn,
                       const AgentInput* input, std::uint64_t deadline);
/// A reply line as an AgentReplyReader read it, where it lies: valid until the reader's next
/// read, and while the line stays where it is.
struct AgentReplyView {
  std::string_view id;
  std::optional<JsonView> value;
  std::optional<AgentFailure> failure;
};

/// Reads reply lines into one flat document that every read reuses: the line is not copied,
/// and its values are not made into nodes of their own.
class AgentReplyReader {
 public:
  AgentReplyReader();
  ~AgentReplyReader();
  AgentReplyReader(const AgentReplyReader&) = delete;
  AgentReplyReader& operator=(const AgentReplyReader&) = delete;

  /// Reads `line`, which must be followed in memory by kJsonPadding bytes that may be read, as
  /// a LineFramer lends it. Fails (code "invalid_reply") when the line is not JSON, not an
  /// object with a string id, when a present failure lacks a string code or message, or when
  /// it holds an integer of more than 64 bits. Of members that share a key, the last counts;
  /// `value` and `failure` that are null count as absent.
  Outcome<AgentReplyView> read(std::string_view line);

  /// Gives back what reading a long line made the reader keep; views read before are gone.
  void trim();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The application's side of the same lines.
std::string encodeReply(const AgentReply& reply);
Outcome<AgentRequest> decodeRequest(std::string_view line);

}  // namespace pallax
