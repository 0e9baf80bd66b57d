#include "wire/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "wire/escape_scan.h"
#include "wire/json_test_values.h"

namespace pallax {
namespace {

TEST(JsonWriterTest, WriterStyles) {
  const AgentValue value =
      object({{"z/", AgentValue("a/b")},
              {"a", array({AgentValue::integer(-3), AgentValue()})},
              {"m", object({{"y", AgentValue::boolean(false)}, {"b", AgentValue::number(0.5)}})}});
  EXPECT_EQ(toJSON(value, kRelayStyle),
            "{\"z\\/\":\"a\\/b\",\"a\":[-3,null],\"m\":{\"y\":false,\"b\":0.5}}");
  EXPECT_EQ(toJSON(value, kClientStyle),
            "{\"a\":[-3,null],\"m\":{\"b\":0.5,\"y\":false},\"z/\":\"a/b\"}");
}

TEST(JsonWriterTest, SortsKeysByBytes) {
  const AgentValue value = read("{\"b\":1,\"B\":2,\"\xc3\xa9\":3,\"a\":4,\"ab\":5,\"\":6}");
  EXPECT_EQ(toJSON(value, kClientStyle),
            "{\"\":6,\"B\":2,\"a\":4,\"ab\":5,\"b\":1,\"\xc3\xa9\":3}");
}

TEST(JsonWriterTest, EscapesStrings) {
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

TEST(JsonWriterTest, EscapesTextsDenseWithEscapesAtAnyLength) {
  // Byte by byte, as the writer must write them.
  const auto escaped = [](std::string_view text, bool escapeSlash) {
    std::string out = "\"";
    for (const char c : text) {
      if (c == '"' || c == '\\' || (escapeSlash && c == '/')) {
        out += {'\\', c};
      } else if (const std::size_t letter = std::string_view("\b\f\n\r\t").find(c);
                 letter != std::string_view::npos) {
        out += {'\\', "bfnrt"[letter]};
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
  // Every byte, in order, so that each falls at every place of a block over the lengths below.
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  // Blocks with several escapes, of one kind and of both, and texts longer than one chunk.
  for (const std::string_view pattern :
       {std::string_view("\""), std::string_view("\"\\/"), std::string_view("a\"b\\c/\n"),
        std::string_view("\x01\""), std::string_view("ab\x1f\"cd\"\\e"),
        std::string_view(everyPlacing), std::string_view(everyByte)}) {
    for (std::size_t length :
         {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 48, 256, 271, 1023, 1024, 1025, 1040, 2049, 3100}) {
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

// A block scan marks exactly the bytes of sixteen that a string escapes. The writer takes one
// scan, by the processor; the other, checked here alike, is the one of another processor.
TEST(JsonWriterTest, BothBlockScansMarkExactlyTheBytesToEscape) {
  // Every byte value, twice over, so that each falls at every place of some block; then blocks
  // of bytes drawn at random from those that sit next to an escaped one, or next to a bound.
  std::vector<std::string> blocks;
  std::string everyByte;
  for (int round = 0; round < 2; ++round) {
    for (int byte = 0; byte < 256; ++byte) everyByte += static_cast<char>(byte);
  }
  for (std::size_t from = 0; from + BlockEscapes::kSize <= everyByte.size(); ++from) {
    blocks.push_back(everyByte.substr(from, BlockEscapes::kSize));
  }
  constexpr std::string_view kNear(
      "\x00\x01\x1e\x1f\x20\x21\"#./0[\\]\x7f\x80\x9f\xa0\xdc\xe2\xfe"
      "ab",
      23);
  std::mt19937 random(20261218);
  for (int round = 0; round < 20000; ++round) {
    std::string block;
    for (std::size_t i = 0; i < BlockEscapes::kSize; ++i) block += kNear[random() % kNear.size()];
    blocks.push_back(std::move(block));
  }

  for (const std::string& block : blocks) {
    for (bool escapeSlash : {false, true}) {
      BlockEscapes expected{0, 0};
      for (unsigned i = 0; i < BlockEscapes::kSize; ++i) {
        const auto byte = static_cast<unsigned char>(block[i]);
        if (byte == '"' || byte == '\\' || (escapeSlash && byte == '/')) expected.pairs |= 1u << i;
        if (byte < 0x20) expected.controls |= 1u << i;
      }
      for (const auto scan : {scanWords, scanBlock}) {
        const BlockEscapes marked = scan(block.data(), escapeSlash);
        EXPECT_EQ(marked.pairs, expected.pairs) << ::testing::PrintToString(block);
        EXPECT_EQ(marked.controls, expected.controls) << ::testing::PrintToString(block);
      }
    }
  }
}

TEST(JsonWriterTest, WritesNumbersThatReadBackAlike) {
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

TEST(JsonWriterTest, NonFiniteNumbers) {
  const AgentValue value =
      array({AgentValue::number(std::nan("")), AgentValue::number(-HUGE_VAL),
             object({{"x", AgentValue::number(HUGE_VAL)}}), AgentValue::integer(1)});
  std::string out;
  EXPECT_FALSE(writeJSON(value, kClientStyle, out));
  EXPECT_EQ(toJSON(value, kClientStyle), "[null,null,{\"x\":null},1]");
}

TEST(JsonWriterTest, RoundTripsInBothStyles) {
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

}  // namespace
}  // namespace pallax
