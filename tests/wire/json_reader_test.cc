/*
 * Feeds literal JSON texts to the reader and compares the outcome with hand-built values, error
 * messages and number kinds. Whole texts go through readJSON() or the read() helper; readMembers()
 * takes the same kind of text but fills in just the root members a caller lists, and
 * readUnsignedMember() gives one root member as a 64-bit unsigned number. The partial reads are
 * held to the whole read: a text must succeed or fail in both, with equal values or equal errors.
 * Most tests walk a table, and an ASSERT that fails ends its test there, leaving later rows
 * unchecked.
 */
#include "wire/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/json_test_values.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

using Kind = AgentValue::Kind;

struct ReadCase {
  std::string text;
  AgentValue expected;
};

TEST(JsonReaderTest, ReadsEachCase) {
  // The spelling of a number picks its kind. Digits alone that fit a signed 64-bit integer become
  // an integer; a fraction or an exponent gives a double, so 7.0 and 7e0 stay doubles. Digits past
  // that range become the nearest double instead of failing: 9223372036854775808 is one above the
  // maximum and reads as 2^63, and 18446744073709551615 rounds up to 2^64. A number too small for
  // a double, such as 1e-400, reads as zero, whereas one too large is refused in RefusesBadText.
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
      // simdjson 3.0 alone refuses a root null followed by one whitespace byte.
      {"null\n", AgentValue()},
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
    // The value is written back as JSON on failure, since the input text alone would not show what
    // the reader made of it.
    EXPECT_EQ(value, c.expected) << c.text << " read as " << toJSON(value, kClientStyle);
  }
}

// Looks at the kind directly, so an integer and a double of the same size cannot be confused: 5
// and 5.0 differ only here. The string "7" stays a string, and the integer 0 gives no boolean.
TEST(JsonReaderTest, CasesKeepTheirKind) {
  EXPECT_EQ(read("5").kind(), Kind::integer);
  EXPECT_EQ(read("5.0").kind(), Kind::number);
  EXPECT_EQ(read("9223372036854775808").kind(), Kind::number);
  EXPECT_EQ(read("\"7\"").kind(), Kind::string);
  EXPECT_EQ(read("1").kind(), Kind::integer);
  EXPECT_EQ(read("0").asBoolean(), std::nullopt);
  // -0 written as digits alone is an integer; the double -0.0 keeps its sign.
  EXPECT_TRUE(std::signbit(*read("-0.0").asNumber()));
  // Underflow keeps the sign: -1e-400 rounds to -0.0. Since -0.0 == 0.0 holds for doubles, only
  // signbit can tell the two apart.
  EXPECT_TRUE(std::signbit(*read("-1e-400").asNumber()));
}

TEST(JsonReaderTest, RefusesBadText) {
  // Rows with raw bytes depend on C++ escaping: "\\x41" hands the reader a backslash and an x,
  // while "\x01" hands it the control byte itself. The last row passes its length, 4, because a
  // string built from the literal alone would stop at the NUL and become the valid text [1]. The
  // row with 400 zeros is 10^400, above the largest double, about 1.8 * 10^308, although it is
  // written as digits alone.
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
      // simdjson 3.0 alone takes a root string followed by more.
      "\"a\"b",
      "\"a\" 1",
      "\"a\" \"b\"",
      // Roots left open, and whole ones followed by more.
      "[[1]",
      "{\"a\":[1]",
      "{\"a\":{}",
      "[1]]]",
      "{} []",
      "{\"a\":1}}",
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
    // The streamed part is evaluated only when the assertion fails, which is when the result does
    // hold a value. Stopping here also keeps error() below from being asked of a result that
    // succeeded.
    ASSERT_FALSE(result.ok()) << text << " read as " << toJSON(result.value(), kClientStyle);
    EXPECT_EQ(result.error().code, "invalid_json") << text;
    EXPECT_FALSE(result.error().message.empty());
  }
}

// Pins the exact wording, and with it which fault is reported. Something left over after a
// complete root, as in [1]], has its own message, while a root that never closes, as in [[1], is
// malformed. A raw control byte in a string counts as malformed, not as an invalid escape. The
// depth row builds its text from kMaxJsonDepth but spells out 512 in the message, so look at it
// when that limit changes.
TEST(JsonReaderTest, EachFaultIsNamed) {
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
      {"{} []", "The JSON text has more after its value."},
      {"[] {\"a\":1}", "The JSON text has more after its value."},
      {"\"a\" \"b\"", "The JSON text has more after its value."},
      {"[[1]", "The JSON text is malformed."},
      {"{\"a\":{\"b\":1}", "The JSON text is malformed."},
      {"{\"a\":1", "The JSON text is malformed."},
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

TEST(JsonReaderTest, LongNumbersAtTheRootAndInside) {
  // Longer than simdjson's own buffer for a root number.
  const std::string digits = "1" + std::string(1200, '0');
  // This is 10^1200, far beyond a double, so it is refused however many digits the reader can take
  // in.
  EXPECT_FALSE(readJSON(digits).ok());
  // The value is 10^-1201, which rounds to zero. It must read the same at the root and inside an
  // array.
  const std::string small = "0." + std::string(1200, '0') + "1";
  EXPECT_EQ(read(small), AgentValue::number(0.0));
  EXPECT_EQ(read("[" + small + "]"), array({AgentValue::number(0.0)}));
  // The last digit adds 10^-1201, far less than a double near 1 can hold, so the result is exactly
  // 1.0.
  const std::string precise = "1." + std::string(1200, '0') + "1";
  EXPECT_EQ(read(precise), AgentValue::number(1.0));
}

TEST(JsonReaderTest, NestingIsBounded) {
  // Counted by the reader itself: simdjson 3.0 checks it only in its development builds.
  EXPECT_TRUE(readJSON(nested(kMaxJsonDepth)).ok());
  // The innermost object is a level of its own, so kMaxJsonDepth - 1 arrays around it land exactly
  // on the limit; below, kMaxJsonDepth arrays around {} go one past it.
  EXPECT_TRUE(readJSON(nested(kMaxJsonDepth - 1, "{\"a\":1}")).ok());
  // The two texts of 100000 levels must come back as ordinary errors, whether their brackets are
  // closed or not.
  for (const std::string& text : {nested(kMaxJsonDepth + 1), nested(kMaxJsonDepth, "{}"),
                                  std::string(100000, '['), nested(100000)}) {
    const auto result = readJSON(text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, "invalid_json");
  }
}

TEST(JsonReaderTest, RootMembersReadAsTheWholeReadReadsThem) {
  // Each text is put as the member "v" of an object, read whole and read for "id" and "v":
  // both reads agree on success, and the members are the values read whole.
  const std::vector<std::string> members = {
      "null", "true", "0", "-0", "5.5", "7.0", "7e0", "-1.5E+2", "1e-400", "-1e-400",
      "9223372036854775807", "-9223372036854775808", "9223372036854775808",
      "123456789012345678901234567890", "0.18446744073709551616e20", "\"\"",
      "\"a\\/b\\\"\\\\\\n\\u00e9\\ud83d\\ude00\\u0001\"", "[]", "{}", " [ 1 , {\"b\":1,\"a\":2} ] ",
      // Members repeated next to each other and apart, at several depths.
      "{\"a\":1,\"a\":2}", "{\"a\":1,\"b\":2,\"a\":3}",
      "{\"c\":{\"z\":[{\"y\":1,\"x\":2}],\"a\":0},\"b\":[],\"a\":{\"a\":1,\"a\":{}}}",
      "{\"\\u00e9\":1,\"e\":2,\"\\/\":3,\"\":4,\"E\":5}", "{\"k\\\"\":1,\"k\":2}",
      // Texts that do not read, each as the whole read fails.
      "[1,]", "{\"a\":1,}", "[01]", "1e400", "\"\\ud800\"", "\"\xff\"", "tru", "[1 2]", "\"a\x01\"",
      "\"tab\there\"", "{\"k\x1f\":1}", "[\"\xc3\"]", "{\"\xed\xa0\x80\":1}", "[1", "{\"a\":[1}",
      nested(kMaxJsonDepth), nested(kMaxJsonDepth - 1)};
  for (const std::string& member : members) {
    // The wrapping object adds one level, so nested(kMaxJsonDepth) fails here and
    // nested(kMaxJsonDepth - 1) just fits. Member "z" follows the wanted ones, so the text goes on
    // after both have been met.
    const std::string text = "{\"id\":\"a\",\"v\":" + member + ",\"z\":[1]}";
    const auto whole = readJSON(text);
    std::array<RootMember, 2> wanted{{{"id"}, {"v"}}};
    const auto kind = readMembers(text, wanted);
    ASSERT_EQ(kind.ok(), whole.ok()) << member;
    if (!whole.ok()) {
      // The whole error is compared, not just the fact of failure, so a caller may switch between
      // the two reads and report the same fault.
      EXPECT_EQ(kind.error(), whole.error()) << member;
      continue;
    }
    EXPECT_EQ(*kind, Kind::object) << member;
    ASSERT_TRUE(wanted[0].found && wanted[1].found) << member;
    EXPECT_EQ(wanted[0].value, AgentValue("a")) << member;
    EXPECT_EQ(wanted[1].value, *whole->find("v")) << member;
  }
}

// Two entries with the same key are both filled, and both get the later value: "w" is first 0,
// then [1], and each entry ends up with [1].
TEST(JsonReaderTest, AMemberAskedForTwiceIsFoundInBothPlaces) {
  std::array<RootMember, 2> wanted{{{"w"}, {"w"}}};
  ASSERT_TRUE(readMembers(R"({"w":0,"x":2,"w":[1]})", wanted).ok());
  for (const RootMember& member : wanted) {
    EXPECT_TRUE(member.found);
    EXPECT_EQ(member.value, *readJSON("[1]"));
  }
}

/// The kind of root that readMembers() gives, or none when the text does not read.
std::optional<Kind> kindRead(std::string_view text, std::span<RootMember> wanted) {
  const auto kind = readMembers(text, wanted);
  // The error is dropped here; the tests that use this helper need only the kind or its absence.
  return kind.ok() ? std::optional(*kind) : std::nullopt;
}

TEST(JsonReaderTest, ARootMemberThatRepeatsCountsLastAndOtherRootsHaveNone) {
  std::array<RootMember, 2> wanted{{{"w"}, {"v"}}};
  // The keys are wanted in another order than the text has them, and each repeats. The last one
  // replaces the earlier even when its kind differs: "v" goes from an object to [2], and "w" from
  // 1 to 3.
  EXPECT_EQ(kindRead("{\"v\":{\"b\":1,\"a\":2},\"w\":1,\"v\":[2],\"w\":3}", wanted), Kind::object);
  EXPECT_EQ(wanted[0].value, AgentValue::integer(3));
  EXPECT_EQ(wanted[1].value, array({AgentValue::integer(2)}));
  // Any key may be wanted, the empty one too; only the root object's members count.
  std::array<RootMember, 1> empty{{{""}}};
  ASSERT_TRUE(kindRead("{\"\":{\"b\":1,\"a\":2},\"w\":1}", empty));
  EXPECT_TRUE(empty[0].found);
  EXPECT_EQ(empty[0].value, object({{"a", AgentValue::integer(2)}, {"b", AgentValue::integer(1)}}));
  // The same array is passed again, still holding the results of the first call. Each call must
  // clear what it does not find: "v" occurs here only inside "w", so its entry goes back to not
  // found and null.
  EXPECT_EQ(kindRead("{\"w\":{\"v\":1}}", wanted), Kind::object);
  EXPECT_EQ(wanted[0].value, object({{"v", AgentValue::integer(1)}}));
  EXPECT_FALSE(wanted[1].found);
  EXPECT_TRUE(wanted[1].value.isNull());
  // A root that is not an object has no members, so both entries are cleared, though the text
  // still reads and its kind is given.
  EXPECT_EQ(kindRead("[{\"v\":1}]", wanted), Kind::array);
  EXPECT_FALSE(wanted[0].found || wanted[1].found);
  EXPECT_EQ(kindRead(" -7 ", wanted), Kind::integer);
  EXPECT_EQ(kindRead("7.5", wanted), Kind::number);
  EXPECT_EQ(kindRead("\"v\"", wanted), Kind::string);
  EXPECT_EQ(kindRead("null", wanted), Kind::null);
}

TEST(JsonReaderTest, AnUnsignedMemberKeepsEveryDigit) {
  // Numbers from 2^63 up to 2^64 - 1 would lose digits as doubles in a whole read, so they are
  // asked for by this separate path. The spelling must be digits alone: 1.0 and 1e3 give none
  // although their values are whole. A last "d" of the wrong kind gives none too, without falling
  // back to an earlier 7.
  const struct {
    std::string text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"{\"d\":0}", 0},
      {"{\"d\":9223372036854775808}", std::uint64_t{9223372036854775808u}},
      {"{\"d\" : 18446744073709551615 }", std::numeric_limits<std::uint64_t>::max()},
      {"{\"d\":18446744073709551615,\"d\":7}", 7},  // the last member counts
      {"{\"d\":7,\"d\":\"7\"}", std::nullopt},
      {"{\"d\":18446744073709551616}", std::nullopt},
      {"{\"d\":-1}", std::nullopt},
      {"{\"d\":1.0}", std::nullopt},
      {"{\"d\":1e3}", std::nullopt},
      {"{\"d\":[1]}", std::nullopt},
      {"{\"e\":1}", std::nullopt},
      {"{\"x\":{\"d\":1}}", std::nullopt},  // only the root's members count
      {"[{\"d\":1}]", std::nullopt},
      {"{\"d\":1,\"e\":[}", std::nullopt},  // a text that does not read
  };
  // None stands for a missing member, an unsuitable one and a text that does not read alike, so a
  // caller cannot tell these apart from the result.
  for (const auto& c : cases) EXPECT_EQ(readUnsignedMember(c.text, "d"), c.expected) << c.text;
}

TEST(JsonReaderTest, ReadsLargeTextsRepeatedly) {
  // Over the size up to which the reader keeps its buffers, then small again.
  std::string text = "[";
  // Each element is 17 bytes plus the digits of i, which makes about 9.09 million bytes in total,
  // above the 8 MiB (8388608 bytes) asserted below. Lowering the count or shortening the element
  // can drop the text under that size.
  for (int i = 0; i < 400000; ++i) text += "{\"n\":" + std::to_string(i) + ",\"s\":\"a/b\"},";
  // Every element ends in a comma, so a closing null keeps the array valid. It is also the extra
  // one in the 400001 elements, which puts the last object at index 399999.
  text += "null]";
  ASSERT_GT(text.size(), std::size_t{8} << 20);
  const AgentValue big = read(text);
  ASSERT_EQ(big.asArray()->size(), 400001u);
  EXPECT_EQ(*big.asArray()->at(399999).find("n"), AgentValue::integer(399999));
  // A small read straight after the large one must not show anything left over from it.
  EXPECT_EQ(read("[1]"), array({AgentValue::integer(1)}));
}

}  // namespace
}  // namespace pallax
