/*
 * Checks the JSON lines that carry requests and replies, in both directions. Requests and replies
 * are encoded, compared with exact text or checked for escaped slashes, and decoded again to the
 * same record. Handwritten lines then show what the decoders let pass, such as unknown members and
 * nulls, and what they refuse with "invalid_request" or "invalid_reply". Exact text matters as
 * well as meaning, because member order, left-out members and the "\/" escape are all part of the
 * expected line.
 */
#include "wire/relay_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/wire_values.h"
#include "wire/json_reader.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

// The largest deadline the unsigned field holds, 18446744073709551615. A double would round it to
// 18446744073709551616, so a path that loses digits shows up.
constexpr std::uint64_t kMaxDeadline = std::numeric_limits<std::uint64_t>::max();
const std::string kID = "0F8B1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D";

/// True when every "/" in `line` is written as "\/".
bool slashesEscaped(std::string_view line) {
  for (std::size_t at = line.find('/'); at != std::string_view::npos; at = line.find('/', at + 1)) {
    // The test for 0 comes first because a slash at the very start has no byte before it to look
    // at.
    if (at == 0 || line[at - 1] != '\\') return false;
  }
  return true;
}

// The input is set even when it is empty, and is then written as "input":{}. A request whose input
// is unset, like the turn below, has no "input" member at all.
AgentRequest toolRequest(AgentTool tool, AgentInput input, std::uint64_t deadline) {
  AgentRequest request;
  request.id = kID;
  request.tool = tool;
  request.input = std::move(input);
  request.deadline = deadline;
  return request;
}

// The hello is set even when both parts are missing, so two nullopts give "hello":{} and not a
// line without a hello.
AgentRequest hello(std::optional<std::string> name, std::optional<std::string> title) {
  AgentRequest request;
  request.id = std::string(kSessionID);
  request.hello = AgentClientInfo{std::move(name), std::move(title)};
  return request;
}

TEST(RelayRecordsTest, WritesEachKindOfRequest) {
  AgentRequest turn;
  turn.id = kID;
  turn.tool = AgentTool::fetchTurn;
  turn.turn = AgentTurnAddress{"m/1", 2, -3};
  turn.deadline = kMaxDeadline;

  // A cancel has an id of its own, "A", apart from the one in cancelID. It sets no tool, so the
  // encodeCall() check below passes it by.
  AgentRequest cancel;
  cancel.id = "A";
  cancel.cancelID = kID;

  AgentInput limited;
  limited.limit = 10;

  const struct {
    AgentRequest request;
    std::string line;
  } cases[] = {
      {toolRequest(AgentTool::fetchMatches, {}, 55'000'000'000),
       "{\"id\":\"" + kID + "\",\"tool\":\"fetch_matches\",\"input\":{},\"deadline\":55000000000}"},
      {toolRequest(AgentTool::navigateSetup, limited, 0),
       "{\"id\":\"" + kID +
           "\",\"tool\":\"navigate_setup\",\"input\":{\"limit\":10},\"deadline\":0}"},
      {turn, "{\"id\":\"" + kID +
                 "\",\"tool\":\"fetch_turn\",\"turn\":{\"matchID\":\"m\\/1\",\"gameID\":2,"
                 "\"turnID\":-3},\"deadline\":18446744073709551615}"},
      {cancel, "{\"id\":\"A\",\"cancelID\":\"" + kID + "\"}"},
      {hello("Claude/Code", "Claude \"Code\""),
       "{\"id\":\"session\",\"hello\":{\"name\":\"Claude\\/Code\",\"title\":\"Claude "
       "\\\"Code\\\"\"}}"},
      {hello("n", std::nullopt), "{\"id\":\"session\",\"hello\":{\"name\":\"n\"}}"},
      {hello(std::nullopt, "t"), "{\"id\":\"session\",\"hello\":{\"title\":\"t\"}}"},
      {hello(std::nullopt, std::nullopt), "{\"id\":\"session\",\"hello\":{}}"},
  };
  // Each case goes three ways: to the exact line, to the same line from its parts if it is a tool
  // call, and back to an equal request.
  for (const auto& c : cases) {
    const std::string line = encodeRequest(c.request);
    EXPECT_EQ(line, c.line);
    // A tool call's line is the same when written from its parts.
    if (const AgentRequest& call = c.request; call.tool) {
      // A null pointer stands for a part the request lacks. The deadline is dereferenced without a
      // check, so every case that sets a tool must set a deadline too.
      EXPECT_EQ(encodeCall(call.id, *call.tool, call.turn ? &*call.turn : nullptr,
                           call.input ? &*call.input : nullptr, *call.deadline),
                c.line);
    }
    auto back = decodeRequest(line);
    ASSERT_TRUE(back.ok()) << line << ": " << back.error().message;
    EXPECT_EQ(*back, c.request) << line;
  }
}

TEST(RelayRecordsTest, InputMembersAreWrittenWithSlashesEscaped) {
  AgentInput input;
  input.query = "a/b\n";
  input.limit = 5;
  input.result = AgentInput::ResultFilter::won;
  const std::string line = encodeRequest(toolRequest(AgentTool::fetchMatches, input, 7));
  EXPECT_NE(line.find("a\\/b"), std::string::npos);
  EXPECT_TRUE(slashesEscaped(line));
  // The newline in the query has to leave as an escape: a raw one would end the record early
  // wherever the stream is split into lines.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // Read by the general JSON reader, apart from decodeRequest(), so a mistake shared by the
  // encoder and decoder cannot hide.
  EXPECT_EQ(*readJSON(line)->find("input"), inputForm(input));
  EXPECT_EQ(decodeRequest(line)->input, input);
}

TEST(RelayRecordsTest, ReadsRequestsLeniently) {
  // Null counts as absent for the optional members and inside the hello, unknown members are
  // skipped at both levels, and a trailing CR is allowed. Only the id must be there as a string.
  auto request = decodeRequest(
      "{\"extra\":[1],\"id\":\"X\",\"tool\":null,\"turn\":null,\"input\":null,\"deadline\":null,"
      "\"cancelID\":null,\"hello\":{\"name\":null,\"title\":\"T\",\"other\":1}}\r");
  ASSERT_TRUE(request.ok()) << request.error().message;
  EXPECT_EQ(request->id, "X");
  EXPECT_FALSE(request->tool || request->turn || request->input || request->deadline ||
               request->cancelID);
  EXPECT_EQ(request->hello, (AgentClientInfo{std::nullopt, "T"}));

  // Above INT64_MAX the deadline keeps every digit; the later of two deadlines wins.
  for (std::string_view digits : {"9223372036854775808", "18446744073709551615"}) {
    // The first deadline, 1, must lose to the second. The digits start just past INT64_MAX, where
    // a signed reading would overflow, and the spaces around the number must not upset it.
    const std::string line =
        "{\"id\":\"X\",\"deadline\":1,\"deadline\" : " + std::string(digits) + " }";
    request = decodeRequest(line);
    ASSERT_TRUE(request.ok()) << line;
    EXPECT_EQ(std::to_string(*request->deadline), digits);
  }
}

TEST(RelayRecordsTest, RefusesBadRequests) {
  // The deadline cases mark the bounds of an unsigned 64-bit integer: -1 is below it and
  // 18446744073709551616 is one above. 1e3 is refused too, though its value is whole, because it
  // is not written as an integer. A null id is refused, unlike a null optional member.
  const std::vector<std::string> lines = {
      "",
      "[]",
      "{\"id\":\"X\"",
      "{\"tool\":\"fetch_matches\"}",
      "{\"id\":5}",
      "{\"id\":null}",
      "{\"id\":\"X\",\"tool\":\"Fetch_matches\"}",
      "{\"id\":\"X\",\"tool\":\"fetch_matches \"}",
      "{\"id\":\"X\",\"tool\":7}",
      "{\"id\":\"X\",\"turn\":{\"matchID\":\"m\",\"gameID\":1}}",
      "{\"id\":\"X\",\"turn\":{\"matchID\":\"m\",\"gameID\":1.5,\"turnID\":2}}",
      "{\"id\":\"X\",\"turn\":{\"matchID\":3,\"gameID\":1,\"turnID\":2}}",
      "{\"id\":\"X\",\"turn\":[]}",
      "{\"id\":\"X\",\"input\":5}",
      "{\"id\":\"X\",\"deadline\":-1}",
      "{\"id\":\"X\",\"deadline\":1.5}",
      "{\"id\":\"X\",\"deadline\":1e3}",
      "{\"id\":\"X\",\"deadline\":\"5\"}",
      "{\"id\":\"X\",\"deadline\":18446744073709551616}",
      "{\"id\":\"X\",\"deadline\":-9223372036854775809}",
      "{\"id\":\"X\",\"cancelID\":5}",
      "{\"id\":\"X\",\"hello\":\"me\"}",
      "{\"id\":\"X\",\"hello\":{\"name\":5}}",
  };
  for (const auto& line : lines) {
    const auto request = decodeRequest(line);
    ASSERT_FALSE(request.ok()) << line;
    EXPECT_EQ(request.error().code, "invalid_request") << line;
  }
}

// One line and what decodeReply() should make of it. When `reads` is false the other fields are
// not looked at; when it is true, a field left at nullopt asserts that the reply has no such part.
struct ReplyCase {
  std::string line;
  bool reads;
  std::string id = "";
  std::optional<AgentValue> value = std::nullopt;
  std::optional<AgentFailure> failure = std::nullopt;
};

// Value and failure are independent: a reply may have either, both or neither, and both are kept
// when both come. A null for either reads as absent, not as a null value. A failure needs its code
// and message as strings. White space after the object is allowed, but another byte such as "x" is
// not.
TEST(RelayRecordsTest, ClassifiesReplies) {
  const AgentFailure failure{"no_match", "No match has that id."};
  const std::string failureJSON = "{\"code\":\"no_match\",\"message\":\"No match has that id.\"}";
  const std::vector<ReplyCase> cases = {
      {"{\"id\":\"A\",\"value\":{\"x\":[1,\"a\\/b\"]}}", true, "A",
       readJSON("{\"x\":[1,\"a/b\"]}").value()},
      {"{\"id\":\"A\",\"failure\":" + failureJSON + "}", true, "A", std::nullopt, failure},
      {"{\"id\":\"A\",\"value\":0,\"failure\":" + failureJSON + "}", true, "A",
       AgentValue::integer(0), failure},
      {"{\"id\":\"A\"}", true, "A"},
      {"{\"id\":\"A\",\"value\":null,\"failure\":null}", true, "A"},
      {"{\"id\":\"session\",\"value\":1}", true, "session", AgentValue::integer(1)},
      {"{\"id\":\"session\",\"failure\":" + failureJSON + "}", true, "session", std::nullopt,
       failure},
      {"{\"failure\":{\"code\":\"c\",\"message\":\"m\",\"extra\":1},\"id\":\"A\",\"x\":[]}\r", true,
       "A", std::nullopt, AgentFailure{"c", "m"}},
      {" {\"id\":\"A\",\"value\":false} \r", true, "A", AgentValue::boolean(false)},
      {"{\"value\":1}", false},
      {"{\"id\":5,\"value\":1}", false},
      {"{\"id\":null,\"value\":1}", false},
      {"{\"id\":\"A\",\"failure\":{\"code\":\"c\"}}", false},
      {"{\"id\":\"A\",\"failure\":{\"message\":\"m\"}}", false},
      {"{\"id\":\"A\",\"failure\":{\"code\":1,\"message\":\"m\"}}", false},
      {"{\"id\":\"A\",\"failure\":\"broken\"}", false},
      {"{\"id\":\"A\",\"value\":1e400}", false},
      {"{\"id\":\"A\",\"value\":1}\n", true, "A", AgentValue::integer(1)},
      {"{\"id\":\"A\",\"value\":1}x", false},
      {"{\"id\":\"A\",\"value\":", false},
      {"[\"A\"]", false},
      // A string member followed by garbage, which both readings refuse alike.
      {R"({"value":"":x0za\"value"{"x":[1,"za\/b"]}/b"]}})", false},
      {"\"A\"", false},
      {"", false},
      {"\r", false},
  };
  for (const auto& c : cases) {
    const auto reply = decodeReply(c.line);
    ASSERT_EQ(reply.ok(), c.reads) << c.line;
    if (!c.reads) {
      EXPECT_EQ(reply.error().code, "invalid_reply") << c.line;
      // A refused reply holds only an error, so there is no id, value or failure to compare.
      continue;
    }
    EXPECT_EQ(reply->id, c.id) << c.line;
    EXPECT_EQ(reply->value, c.value) << c.line;
    EXPECT_EQ(reply->failure, c.failure) << c.line;
  }
}

TEST(RelayRecordsTest, WritesRepliesThatReadBack) {
  const AgentReply replies[] = {
      {"A", readJSON("{\"path\":\"/tmp\",\"n\":[1,2.5,null]}").value(), std::nullopt},
      {"B", std::nullopt, AgentFailure{"app_error", "It failed / badly."}},
      {"C", AgentValue::integer(0), AgentFailure{"c", "m"}},
      {"D", std::nullopt, std::nullopt},
  };
  for (const auto& reply : replies) {
    const std::string line = encodeReply(reply);
    EXPECT_TRUE(slashesEscaped(line)) << line;
    const auto back = decodeReply(line);
    ASSERT_TRUE(back.ok()) << line;
    EXPECT_EQ(back->id, reply.id);
    EXPECT_EQ(back->value, reply.value);
    EXPECT_EQ(back->failure, reply.failure);
  }
  // Missing parts are left out of the line, not written as null.
  EXPECT_EQ(encodeReply({"D", std::nullopt, std::nullopt}), "{\"id\":\"D\"}");
  // JSON has no infinity, so it is written as null. Such a reply does not survive the round trip,
  // since a null value reads back as no value, and so it is checked in this direction only.
  EXPECT_EQ(
      encodeReply({"N", AgentValue::number(std::numeric_limits<double>::infinity()), std::nullopt}),
      "{\"id\":\"N\",\"value\":null}");
}

TEST(RelayRecordsTest, ReadsALargeReply) {
  std::string line = "{\"id\":\"A\",\"value\":[";
  const std::string item =
      "{\"name\":\"card\\/name\",\"cost\":3,\"text\":\"" + std::string(200, 'x') + "\"},";
  while (line.size() < (std::size_t{8} << 20)) line += item;
  // Each item ends in a comma, so a last element is needed to close the array. An item is 241
  // bytes, so 8 MiB takes about 34,800 of them, well over the 30000 checked below.
  line += "null]}";
  const auto reply = decodeReply(line);
  ASSERT_TRUE(reply.ok());
  // Stops the test here if the value is missing or not an array, as the lines below dereference
  // both.
  ASSERT_TRUE(reply->value && reply->value->asArray());
  EXPECT_GT(reply->value->asArray()->size(), 30000u);
  EXPECT_EQ(*reply->value->asArray()->front().find("name"), AgentValue("card/name"));
}

TEST(RelayRecordsTest, ErrorValue) {
  // The client's style sorts keys, which puts "code" before "message" whatever order errorValue()
  // adds them in.
  EXPECT_EQ(
      toJSON(errorValue({"app_disconnected", "Pallax closed the connection."}), kClientStyle),
      "{\"error\":{\"code\":\"app_disconnected\",\"message\":\"Pallax closed the connection.\"}}");
}

}  // namespace
}  // namespace pallax
