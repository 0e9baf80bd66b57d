#include "wire/json_value.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pallax {
namespace {

using Kind = AgentValue::Kind;

AgentValue read(std::string_view text) {
  auto result = readJSON(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : AgentValue();
}

AgentValue object(std::initializer_list<AgentValue::Member> members) {
  return AgentValue(AgentValue::Object(members));
}

AgentValue array(std::initializer_list<AgentValue> elements) {
  return AgentValue(AgentValue::Array(elements));
}

std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

struct ReadCase {
  std::string text;
  AgentValue expected;
};

TEST(JsonValueTest, ReadsEachCase) {
  const std::vector<ReadCase> cases = {
      {"null", AgentValue()},
      {"true", AgentValue::boolean(true)},
      {"false", AgentValue::boolean(false)},
      {"0", AgentValue::integer(0)},
      {"1", AgentValue::integer(1)},
      {"-0", AgentValue::integer(0)},
      {"5", AgentValue::integer(5)},
      {"5.5", AgentValue::number(5.5)},
      {"7.0", AgentValue::number(7.0)},
      {"7e0", AgentValue::number(7.0)},
      {"-1.5E+2", AgentValue::number(-150.0)},
      {"1e-3", AgentValue::number(0.001)},
      {"1e-400", AgentValue::number(0.0)},
      {"9223372036854775807", AgentValue::integer(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", AgentValue::integer(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", AgentValue::number(9223372036854775808.0)},
      {"-9223372036854775809", AgentValue::number(-9223372036854775809.0)},
      {"18446744073709551615", AgentValue::number(18446744073709551616.0)},
      {"123456789012345678901234567890", AgentValue::number(1.2345678901234568e29)},
      // Numbers of 20 digits or more, which simdjson 3.0's own number parsing misreads.
      {"[18446744073709551616.0, 0.18446744073709551616e20, 1844674407370955161600e-2]",
       array({AgentValue::number(18446744073709551616.0),
              AgentValue::number(18446744073709551616.0),
              AgentValue::number(18446744073709551616.0)})},
      {"{\"a\" : 123456789012345678901234567890 , \"b\":2}",
       object({{"a", AgentValue::number(1.2345678901234568e29)}, {"b", AgentValue::integer(2)}})},
      {"[123456789012345678901234567890, 1]",
       array({AgentValue::number(1.2345678901234568e29), AgentValue::integer(1)})},
      {"\"\"", AgentValue("")},
      {" 5 \r\n", AgentValue::integer(5)},
      {"\t\"s\" ", AgentValue("s")},
      {"\nnull\n", AgentValue()},
      {" true ", AgentValue::boolean(true)},
      {"false\r\n", AgentValue::boolean(false)},
      {"[null ,true\n,false ]",
       array({AgentValue(), AgentValue::boolean(true), AgentValue::boolean(false)})},
      {"\"5\"", AgentValue("5")},
      {"\"a\\/b\\\"\\\\\\n\\u00e9\\ud83d\\ude00\"",
       AgentValue("a/b\"\\\n\xc3\xa9\xf0\x9f\x98\x80")},
      {"[]", AgentValue(AgentValue::Array{})},
      {"{}", AgentValue::emptyObject()},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n ",
       object({{"a", array({AgentValue::integer(1), AgentValue::integer(2)})}})},
      {"[1, 1.5, \"s\", null, [true], {\"k\": {}}]",
       array({AgentValue::integer(1), AgentValue::number(1.5), AgentValue("s"), AgentValue(),
              array({AgentValue::boolean(true)}), object({{"k", AgentValue::emptyObject()}})})},
  };
  for (const auto& c : cases) {
    const AgentValue value = read(c.text);
    EXPECT_EQ(value, c.expected) << c.text << " read as " << toJSON(value, kClientStyle);
  }
}

TEST(JsonValueTest, CasesKeepTheirKind) {
  EXPECT_EQ(read("5").kind(), Kind::integer);
  EXPECT_EQ(read("5.0").kind(), Kind::number);
  EXPECT_EQ(read("9223372036854775808").kind(), Kind::number);
  EXPECT_EQ(read("\"7\"").kind(), Kind::string);
  EXPECT_EQ(read("1").kind(), Kind::integer);
  EXPECT_EQ(read("0").asBoolean(), std::nullopt);
  // -0 written as digits alone is an integer; the double -0.0 keeps its sign.
  EXPECT_TRUE(std::signbit(*read("-0.0").asNumber()));
  EXPECT_TRUE(std::signbit(*read("-1e-400").asNumber()));
}

TEST(JsonValueTest, RefusesBadText) {
  const std::vector<std::string> cases = {
      "",
      "   \r\n",
      "nul",
      "nullx",
      "truex",
      "True",
      "[nulll]",
      "[false0]",
      "{\"a\":tru}",
      "tru",
      "[tru]",
      "[1",
      "[1,",
      "[1,]",
      "[1 2]",
      "[,1]",
      "[1]]",
      "{\"a\":1",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{a:1}",
      "{1:1}",
      "{\"a\"}",
      "[\"a\"b]",
      "\"abc",
      "'a'",
      "[-]",
      "[01]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[+1]",
      "[0x10]",
      "[NaN]",
      "[Infinity]",
      "123abc",
      "1 2",
      "{} x",
      "[] []",
      "\"a\"b",
      "\"a\" 1",
      "123456789012345678901234567890 1",
      "1e400",
      "[-1e400]",
      "[1" + std::string(400, '0') + "]",
      std::string("\"a\x01\""),
      std::string("\"tab\there\""),
      "\"\\x41\"",
      "\"\\u00zz\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "[\"\\udfff\\ud800\"]",
      "{\"\\ud800\":1}",
      "\"\xff\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",  // a surrogate encoded as UTF-8
      "\"\xc0\xaf\"",      // an overlong encoding
      std::string("[1]\0", 4),
  };
  for (const auto& text : cases) {
    const auto result = readJSON(text);
    ASSERT_FALSE(result.ok()) << text << " read as " << toJSON(result.value(), kClientStyle);
    EXPECT_EQ(result.error().code, "invalid_json") << text;
    EXPECT_FALSE(result.error().message.empty());
  }
}

TEST(JsonValueTest, EachFaultIsNamed) {
  const struct {
    std::string text;
    std::string_view message;
  } cases[] = {
      {"", "The JSON text is empty."},
      {" \n\t", "The JSON text is empty."},
      {"[\"\xff\"]", "The JSON text is not valid UTF-8."},
      {"{\"a\":\"\\x41\"}", "A JSON string holds an invalid escape or a lone surrogate."},
      {"[\"\\ud800\"]", "A JSON string holds an invalid escape or a lone surrogate."},
      {"{\"\\udc00\":1}", "A JSON string holds an invalid escape or a lone surrogate."},
      {nested(kMaxJsonDepth + 1), "The JSON text nests arrays and objects more than 512 deep."},
      {"[1,-1e400]", "A JSON number is beyond the range of a double."},
      {"1 2", "The JSON text has more after its value."},
      {"[1]]", "The JSON text has more after its value."},
      {"{\"a\":1} x", "The JSON text has more after its value."},
      {"[1,]", "The JSON text is malformed."},
      {"{\"a\" 1}", "The JSON text is malformed."},
      {"[\"a\x01\"]", "The JSON text is malformed."},
      {"[\"abc", "The JSON text is malformed."},
      {"[", "The JSON text is malformed."},
      {"[:]", "The JSON text is malformed."},
  };
  for (const auto& [text, message] : cases) {
    const auto result = readJSON(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
}

TEST(JsonValueTest, LongNumbersAtTheRootAndInside) {
  // Longer than simdjson's own buffer for a root number.
  const std::string digits = "1" + std::string(1200, '0');
  EXPECT_FALSE(readJSON(digits).ok());
  const std::string small = "0." + std::string(1200, '0') + "1";
  EXPECT_EQ(read(small), AgentValue::number(0.0));
  EXPECT_EQ(read("[" + small + "]"), array({AgentValue::number(0.0)}));
  const std::string precise = "1." + std::string(1200, '0') + "1";
  EXPECT_EQ(read(precise), AgentValue::number(1.0));
}

TEST(JsonValueTest, NestingIsBounded) {
  EXPECT_TRUE(readJSON(nested(kMaxJsonDepth)).ok());
  EXPECT_TRUE(readJSON(nested(kMaxJsonDepth - 1, "{\"a\":1}")).ok());
  for (const std::string& text : {nested(kMaxJsonDepth + 1), nested(kMaxJsonDepth, "{}"),
                                  std::string(100000, '['), nested(100000)}) {
    const auto result = readJSON(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "invalid_json");
  }
}

TEST(JsonValueTest, RootMembersReadAlikeAndTheirTextIsWhatTheWriterMakesOfThem) {
  // Each text is put as the member "v" of an object, read whole and read for "id" as a value
  // and "v" as text: both reads agree on success, the value is the one read whole, and the
  // text is what the writer makes of the value read.
  const std::vector<std::string> members = {
      "null", "true", "0", "-0", "5.5", "7.0", "7e0", "-1.5E+2", "1e-400", "-1e-400",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808",
      "123456789012345678901234567890", "0.18446744073709551616e20", "\"\"",
      "\"a\\/b\\\"\\\\\\n\\u00e9\\ud83d\\ude00\\u0001\"", "[]", "{}", " [ 1 , {\"b\":1,\"a\":2} ] ",
      // Members out of order, repeated next to each other and apart, at several depths.
      "{\"b\":1,\"a\":2}", "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":2,\"a\":3}",
      "{\"c\":{\"z\":[{\"y\":1,\"x\":2}],\"a\":0},\"b\":[],\"a\":{\"a\":1,\"a\":{}}}",
      "{\"\\u00e9\":1,\"e\":2,\"\\/\":3,\"\":4,\"E\":5}", "{\"k\\\"\":1,\"k\":2}",
      "[{\"b\":1,\"a\":2},{\"a\":3,\"b\":4},{\"b\":5,\"b\":6}]",
      "{\"x\":1,\"y\":2,\"x\":3,\"z\":4,\"y\":5}",
      // Text in the writer's form broken by whitespace and by tokens it writes otherwise.
      "[1, 2.50,\"x\\/y\" ,true,[ ],{ },\"z\"]",
      "{\"b\":[1,1E2,-0,3],\"a\" : { \"d\":\"\\u0041\",\"c\":false } }",
      // Texts that do not read, each as the whole read fails.
      "[1,]", "{\"a\":1,}", "[01]", "1e400", "\"\\ud800\"", "\"\xff\"", "tru", "[1 2]", "\"a\x01\"",
      "\"tab\there\"", "{\"k\x1f\":1}", "[\"\xc3\"]", "{\"\xed\xa0\x80\":1}", nested(kMaxJsonDepth),
      nested(kMaxJsonDepth - 1)};
  for (const std::string& member : members) {
    const std::string text = "{\"id\":\"a\",\"v\":" + member + ",\"z\":[1]}";
    const auto whole = readJSON(text);
    for (JsonStyle style : {kClientStyle, kRelayStyle, JsonStyle{true, true}}) {
      std::array<RootMember, 2> wanted{{{"id"}, {"v", style}}};
      const auto kind = readMembers(text, wanted);
      ASSERT_EQ(kind.ok(), whole.ok()) << member;
      if (!whole.ok()) {
        EXPECT_EQ(kind.error(), whole.error()) << member;
        continue;
      }
      EXPECT_EQ(*kind, AgentValue::Kind::object) << member;
      ASSERT_TRUE(wanted[0].found && wanted[1].found) << member;
      EXPECT_EQ(wanted[0].value, AgentValue("a")) << member;
      EXPECT_EQ(wanted[1].text, toJSON(*whole->find("v"), style)) << member;
    }
  }
}

/// The kind of root that readMembers() gives, or none when the text does not read.
std::optional<AgentValue::Kind> kindRead(std::string_view text, std::span<RootMember> wanted) {
  const auto kind = readMembers(text, wanted);
  return kind.ok() ? std::optional(*kind) : std::nullopt;
}

TEST(JsonValueTest, ARootMemberThatRepeatsCountsLastAndOtherRootsHaveNone) {
  std::array<RootMember, 2> wanted{{{"w"}, {"v", kClientStyle}}};
  EXPECT_EQ(kindRead("{\"v\":{\"b\":1,\"a\":2},\"w\":1,\"v\":[2],\"w\":3}", wanted),
            AgentValue::Kind::object);
  EXPECT_EQ(wanted[0].value, AgentValue::integer(3));
  EXPECT_EQ(wanted[1].text, "[2]");
  // Any key may be wanted, the empty one too; only the root object's members count.
  std::array<RootMember, 1> empty{{{"", kClientStyle}}};
  ASSERT_TRUE(kindRead("{\"\":{\"b\":1,\"a\":2},\"w\":1}", empty));
  EXPECT_TRUE(empty[0].found);
  EXPECT_EQ(empty[0].text, "{\"a\":2,\"b\":1}");
  EXPECT_EQ(kindRead("{\"w\":{\"v\":1}}", wanted), AgentValue::Kind::object);
  EXPECT_EQ(wanted[0].value, object({{"v", AgentValue::integer(1)}}));
  EXPECT_FALSE(wanted[1].found);
  EXPECT_EQ(kindRead("[{\"v\":1}]", wanted), AgentValue::Kind::array);
  EXPECT_FALSE(wanted[0].found || wanted[1].found);
  EXPECT_EQ(kindRead(" -7 ", wanted), AgentValue::Kind::integer);
  EXPECT_EQ(kindRead("7.5", wanted), AgentValue::Kind::number);
}

TEST(JsonValueTest, RepeatedKeysKeepTheLaterValueInPlace) {
  const AgentValue value = read("{\"a\":1,\"b\":2,\"a\":3}");
  const auto& members = *value.asObject();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[0].value, AgentValue::integer(3));
  EXPECT_EQ(members[1].key, "b");

  // A repeat after others have dropped out still reaches the member that first had its key.
  EXPECT_EQ(toJSON(read("{\"a\":1,\"a\":2,\"b\":3,\"c\":4,\"b\":5,\"d\":6,\"c\":7}"), kRelayStyle),
            "{\"a\":2,\"b\":5,\"c\":7,\"d\":6}");

  // A large object goes through the hashed path.
  std::string text = "{";
  for (int i = 0; i < 1000; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  for (int i = 0; i < 1000; i += 2) text += "\"k" + std::to_string(i) + "\":-1,";
  text += "\"last\":true}";
  const AgentValue big = read(text);
  ASSERT_EQ(big.asObject()->size(), 1001u);
  EXPECT_EQ(big.asObject()->at(0).key, "k0");
  EXPECT_EQ(*big.find("k0"), AgentValue::integer(-1));
  EXPECT_EQ(*big.find("k1"), AgentValue::integer(1));
  EXPECT_EQ(*big.find("last"), AgentValue::boolean(true));
}

TEST(JsonValueTest, WriterStyles) {
  const AgentValue value =
      object({{"z/", AgentValue("a/b")},
              {"a", array({AgentValue::integer(-3), AgentValue()})},
              {"m", object({{"y", AgentValue::boolean(false)}, {"b", AgentValue::number(0.5)}})}});
  EXPECT_EQ(toJSON(value, kRelayStyle),
            "{\"z\\/\":\"a\\/b\",\"a\":[-3,null],\"m\":{\"y\":false,\"b\":0.5}}");
  EXPECT_EQ(toJSON(value, kClientStyle),
            "{\"a\":[-3,null],\"m\":{\"b\":0.5,\"y\":false},\"z/\":\"a/b\"}");
}

TEST(JsonValueTest, SortsKeysByBytes) {
  const AgentValue value = read("{\"b\":1,\"B\":2,\"\xc3\xa9\":3,\"a\":4,\"ab\":5,\"\":6}");
  EXPECT_EQ(toJSON(value, kClientStyle),
            "{\"\":6,\"B\":2,\"a\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonValueTest, EscapesStrings) {
  std::string out;
  writeJSONString(std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 15), false, out);
  EXPECT_EQ(out, "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
  out.clear();
  writeJSONString("a//b", true, out);
  EXPECT_EQ(out, "\"a\\/\\/b\"");
  out = "x";
  writeJSONString(std::string("\0", 1), true, out);
  EXPECT_EQ(out, "x\"\\u0000\"");

  // Long texts are taken a block of sixteen bytes at a time: escapes at every offset of a
  // block, and runs with none, read back as the text.
  for (std::size_t offset = 0; offset < 33; ++offset) {
    for (const char special : {'"', '\\', '/', '\n', '\x01', 'e'}) {
      std::string text =
          std::string(offset, 'a') + special + std::string(40, 'b') + "/\"" + "\xc3\xa9";
      for (bool escapeSlash : {false, true}) {
        out.clear();
        writeJSONString(text, escapeSlash, out);
        // Every "/" escaped, or none.
        std::size_t escapedSlashes = 0;
        for (std::size_t at = out.find("\\/"); at != std::string::npos;
             at = out.find("\\/", at + 1))
          ++escapedSlashes;
        EXPECT_EQ(escapedSlashes, escapeSlash ? std::size_t(special == '/' ? 2 : 1) : 0u) << out;
        EXPECT_EQ(readJSON(out).value(), AgentValue(text)) << out;
      }
    }
  }
}

TEST(JsonValueTest, EscapesTextsDenseWithEscapesAtAnyLength) {
  // Byte by byte, as the writer must write them.
  const auto escaped = [](std::string_view text, bool escapeSlash) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\' || (escapeSlash && c == '/')) {
        out += {'\\', c};
      } else if (c == '\n') {
        out += "\\n";
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  // Every way that quotes can fall among eight bytes, one after another.
  std::string everyPlacing;
  for (unsigned placing = 0; placing < 256; ++placing) {
    for (unsigned byte = 0; byte < 8; ++byte) everyPlacing += (placing >> byte & 1) ? '"' : 'a';
  }
  // Blocks with several escapes, of one kind and of both, and texts longer than one chunk.
  for (const std::string_view pattern :
       {std::string_view("\""), std::string_view("\"\\/"), std::string_view("a\"b\\c/\n"),
        std::string_view("\x01\""), std::string_view("ab\x1f\"cd\"\\e"),
        std::string_view(everyPlacing)}) {
    for (std::size_t length :
         {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 1023, 1024, 1025, 1040, 2049, 3100}) {
      std::string text;
      while (text.size() < length) text += pattern;
      text.resize(length);
      for (bool escapeSlash : {false, true}) {
        std::string out = "x";
        writeJSONString(text, escapeSlash, out);
        EXPECT_EQ(out, "x" + escaped(text, escapeSlash)) << pattern << " " << length;
      }
    }
  }
}

TEST(JsonValueTest, WritesNumbersThatReadBackAlike) {
  const struct {
    AgentValue value;
    std::string text;
  } cases[] = {
      {AgentValue::number(5.0), "5.0"},
      {AgentValue::number(-0.0), "-0.0"},
      {AgentValue::number(0.1), "0.1"},
      {AgentValue::number(1e300), "1e+300"},
      {AgentValue::number(-2.5e-8), "-2.5e-08"},
      {AgentValue::number(123456789.0), "123456789.0"},
      {AgentValue::number(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {AgentValue::number(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {AgentValue::integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {AgentValue::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toJSON(c.value, kRelayStyle), c.text);
    const AgentValue back = read(c.text);
    EXPECT_EQ(back.kind(), c.value.kind()) << c.text;
    EXPECT_EQ(back, c.value) << c.text;
    if (auto number = c.value.asNumber()) {
      EXPECT_EQ(std::signbit(*back.asNumber()), std::signbit(*number)) << c.text;
    }
  }
}

TEST(JsonValueTest, NonFiniteNumbers) {
  const AgentValue value =
      array({AgentValue::number(std::nan("")), AgentValue::number(-HUGE_VAL),
             object({{"x", AgentValue::number(HUGE_VAL)}}), AgentValue::integer(1)});
  std::string out;
  EXPECT_FALSE(writeJSON(value, kClientStyle, out));
  EXPECT_EQ(toJSON(value, kClientStyle), "[null,null,{\"x\":null},1]");
}

TEST(JsonValueTest, RoundTripsInBothStyles) {
  const std::string text =
      "{\"id\":\"x/y\",\"list\":[1,-2.5,\"t\\u0001\\n\",null,true,{\"a\":{},\"b\":[]}],"
      "\"big\":18446744073709551615,\"e\":\"\xe2\x82\xac\",\"n\":-0.0}";
  const AgentValue value = read(text);
  for (JsonStyle style : {kRelayStyle, kClientStyle}) {
    const std::string written = toJSON(value, style);
    EXPECT_EQ(read(written), value) << written;
    EXPECT_EQ(toJSON(read(written), style), written);
  }
}

TEST(JsonValueTest, Equality) {
  EXPECT_NE(AgentValue::integer(1), AgentValue::number(1.0));
  EXPECT_NE(AgentValue("1"), AgentValue::integer(1));
  EXPECT_NE(AgentValue::boolean(true), AgentValue::integer(1));
  EXPECT_EQ(AgentValue::number(0.0), AgentValue::number(-0.0));
  const AgentValue nan = AgentValue::number(std::nan(""));
  EXPECT_NE(nan, nan);
  EXPECT_EQ(AgentValue(), AgentValue(nullptr));
  EXPECT_EQ(read("{\"a\":1,\"b\":[2,{\"c\":3}]}"), read("{\"b\":[2,{\"c\":3}],\"a\":1}"));
  EXPECT_NE(read("{\"a\":1}"), read("{\"a\":1,\"b\":2}"));
  EXPECT_NE(read("{\"a\":1,\"b\":2}"), read("{\"a\":1,\"c\":2}"));
  EXPECT_NE(read("[1,2]"), read("[2,1]"));
  EXPECT_NE(AgentValue::emptyObject(), AgentValue(AgentValue::Array{}));

  // Large objects compare as sets too.
  std::string forward = "{", backward = "{";
  for (int i = 0; i < 100; ++i) {
    forward += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
    backward += (i ? "," : "") + std::string("\"k") + std::to_string(99 - i) +
                "\":" + std::to_string(99 - i);
  }
  EXPECT_EQ(read(forward + "}"), read(backward + "}"));
  EXPECT_NE(read(forward + "}"), read(backward + ",\"k0\":5}"));
}

TEST(JsonValueTest, MembersAndAccessors) {
  AgentValue value = AgentValue::emptyObject();
  value.set("a", AgentValue::integer(1)).set("b", AgentValue("x")).set("a", AgentValue());
  ASSERT_EQ(value.asObject()->size(), 2u);
  EXPECT_EQ(value.asObject()->front().key, "a");
  EXPECT_TRUE(value.find("a")->isNull());
  EXPECT_EQ(*value.find("b")->asString(), "x");
  EXPECT_EQ(value.find("c"), nullptr);
  EXPECT_EQ(AgentValue::integer(1).find("a"), nullptr);
  EXPECT_EQ(AgentValue::integer(7).asInteger(), 7);
  EXPECT_EQ(AgentValue::integer(7).asNumber(), std::nullopt);
  EXPECT_EQ(AgentValue::number(7).asNumber(), 7.0);
  EXPECT_EQ(AgentValue("s").asObject(), nullptr);
  // Building an object from members with a repeated key keeps the keys unique.
  EXPECT_EQ(object({{"a", AgentValue::integer(1)}, {"a", AgentValue::integer(2)}}),
            object({{"a", AgentValue::integer(2)}}));
}

TEST(JsonValueTest, ReadsLargeTextsRepeatedly) {
  // Over the size up to which the reader keeps its buffers, then small again.
  std::string text = "[";
  for (int i = 0; i < 400000; ++i) text += "{\"n\":" + std::to_string(i) + ",\"s\":\"a/b\"},";
  text += "null]";
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  const AgentValue big = read(text);
  ASSERT_EQ(big.asArray()->size(), 400001u);
  EXPECT_EQ(*big.asArray()->at(399999).find("n"), AgentValue::integer(399999));
  EXPECT_EQ(read("[1]"), array({AgentValue::integer(1)}));
}

}  // namespace
}  // namespace pallax
