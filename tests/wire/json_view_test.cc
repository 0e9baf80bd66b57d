// A reply's value as the client reads it, written from the flat document it was read into:
// keys sorted (the last of a repeated key written), "/" as itself, numbers as the value reader
// reads them. The same text as the value read into an AgentValue and written in the client's
// style, for every case.
#include "wire/json_view.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/json_reader.h"
#include "wire/json_writer.h"
#include "wire/relay_records.h"

namespace pallax {
namespace {

/// `value` in a reply line, read where it lies (with the padding after it), and written.
Outcome<std::string> clientText(const std::string& value) {
  const std::string line = R"({"id":"A","value":)" + value + "}" + std::string(kJsonPadding, ' ');
  AgentReplyReader reader;
  Outcome<AgentReplyView> reply =
      reader.read(std::string_view(line).substr(0, line.size() - kJsonPadding));
  if (!reply) return reply.error();
  std::string text;
  reply->value->write(text);
  return text;
}

TEST(JsonViewTest, WritesTheClientsForm) {
  std::string many = "{";
  std::string manySorted = "{";
  for (int i = 30; i >= 0; --i)
    many += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + (i ? "," : "}");
  for (int i = 0; i <= 30; ++i)
    manySorted +=
        "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) + (i < 30 ? "," : "}");
  const struct {
    std::string value;
    std::string client;
  } cases[] = {
      {R"({"b":1,"a":{"d":[true,null,false],"c":"x\/y"}})",
       R"({"a":{"c":"x/y","d":[true,null,false]},"b":1})"},
      {R"({"k":1,"a":0,"k":2})", R"({"a":0,"k":2})"},
      {R"({"k":1,"k":[],"k":{"z":1,"y":2}})", R"({"k":{"y":2,"z":1}})"},
      {many, manySorted},
      {R"({"B":1,"a":2,"_":3,"é":4,"":5})", R"({"":5,"B":1,"_":3,"a":2,"é":4})"},
      {"[1.50,-0,1E2,0.1,5e-324,-2.5e-3,1e21]", "[1.5,0,100.0,0.1,5e-324,-0.0025,1e+21]"},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[9223372036854775807,-9223372036854775808,18446744073709551616.0]"},
      {R"("tab\there \u00e9 \"q\" \\ \u0001 \ud83d\ude00 \/")",
       "\"tab\\there \xc3\xa9 \\\"q\\\" \\\\ \\u0001 \xf0\x9f\x98\x80 /\""},
      {R"( [ {} , [ ] , "" ] )", R"([{},[],""])"},
      {"\"" + std::string(40, 'x') + "\\\"" + std::string(40, 'y') + "\"",
       "\"" + std::string(40, 'x') + "\\\"" + std::string(40, 'y') + "\""},
  };
  for (const auto& c : cases) {
    Outcome<std::string> text = clientText(c.value);
    ASSERT_TRUE(text.ok()) << c.value;
    EXPECT_EQ(*text, c.client) << c.value;
    // The same as the value reader and the writer give.
    EXPECT_EQ(*text, toJSON(readJSON(c.value).value(), kClientStyle)) << c.value;
  }
}

TEST(JsonViewTest, AReplyRefusesAnIntegerOfMoreThanSixtyFourBitsThatReadJSONReads) {
  // Where a reply is read by other rules than readJSON()'s: the flat document keeps integers of
  // 64 bits at most, and a reply with a longer one is refused like any other that does not read,
  // where readJSON() reads the integer as a double. A number beyond a double's range both refuse.
  const struct {
    const char* value;
    std::optional<AgentValue> read;  ///< what readJSON() reads, when it reads
  } cases[] = {
      {"18446744073709551616", AgentValue::number(18446744073709551616.0)},
      {"-9223372036854775809", AgentValue::number(-9223372036854775809.0)},
      {"[1,2e400]", std::nullopt},
  };
  for (const auto& c : cases) {
    Outcome<std::string> text = clientText(c.value);
    ASSERT_FALSE(text.ok()) << c.value;
    EXPECT_EQ(text.error().code, "invalid_reply") << c.value;
    Outcome<AgentValue> read = readJSON(c.value);
    ASSERT_EQ(read.ok(), c.read.has_value()) << c.value;
    if (c.read) {
      EXPECT_EQ(*read, *c.read) << c.value;
    }
  }
}

}  // namespace
}  // namespace pallax
