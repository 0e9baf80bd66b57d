/*
 * Pins how AgentValue compares, how members are set and looked up, and what a repeated key does.
 * Values come either from the factories or from text through read(), so many checks cover the JSON
 * reader and the value type together. Equality ignores the order of an object's members, so the
 * tests that care about order look at asObject() by position or at the text that toJSON() writes.
 */
#include "wire/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "wire/json_test_values.h"
#include "wire/json_writer.h"

namespace pallax {
namespace {

TEST(JsonValueTest, Equality) {
  // Kind takes part in equality, so an integer and a double never match here even when both stand
  // for 1.
  EXPECT_NE(AgentValue::integer(1), AgentValue::number(1.0));
  EXPECT_NE(AgentValue("1"), AgentValue::integer(1));
  EXPECT_NE(AgentValue::boolean(true), AgentValue::integer(1));
  EXPECT_EQ(AgentValue::number(0.0), AgentValue::number(-0.0));
  // NaN keeps its floating-point rule inside a value, so equality is not reflexive for a value
  // that holds one.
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
  // The repeated "k0" replaces 0 with 5, so both sides still have the same 100 keys and differ in
  // one value alone.
  EXPECT_NE(read(forward + "}"), read(backward + ",\"k0\":5}"));
}

TEST(JsonValueTest, MembersAndAccessors) {
  AgentValue value = AgentValue::emptyObject();
  // The second "a" overwrites the first where it stands: two members remain, "a" is still in
  // front, and it now holds null.
  value.set("a", AgentValue::integer(1)).set("b", AgentValue("x")).set("a", AgentValue());
  ASSERT_EQ(value.asObject()->size(), 2u);
  EXPECT_EQ(value.asObject()->front().key, "a");
  EXPECT_TRUE(value.find("a")->isNull());
  EXPECT_EQ(*value.find("b")->asString(), "x");
  EXPECT_EQ(value.find("c"), nullptr);
  EXPECT_EQ(AgentValue::integer(1).find("a"), nullptr);
  EXPECT_EQ(AgentValue::integer(7).asInteger(), 7);
  // Accessors do not convert between kinds: an integer has no asNumber(), even where a double
  // could hold it exactly.
  EXPECT_EQ(AgentValue::integer(7).asNumber(), std::nullopt);
  EXPECT_EQ(AgentValue::number(7).asNumber(), 7.0);
  EXPECT_EQ(AgentValue("s").asObject(), nullptr);
  // Building an object from members with a repeated key keeps the keys unique.
  EXPECT_EQ(object({{"a", AgentValue::integer(1)}, {"a", AgentValue::integer(2)}}),
            object({{"a", AgentValue::integer(2)}}));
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
  // Sends the 500 even keys again, so "k0" ends as -1 while "k1" keeps 1. With "last" that makes
  // 1000 + 1 distinct members.
  for (int i = 0; i < 1000; i += 2) text += "\"k" + std::to_string(i) + "\":-1,";
  text += "\"last\":true}";
  const AgentValue big = read(text);
  ASSERT_EQ(big.asObject()->size(), 1001u);
  EXPECT_EQ(big.asObject()->at(0).key, "k0");
  EXPECT_EQ(*big.find("k0"), AgentValue::integer(-1));
  EXPECT_EQ(*big.find("k1"), AgentValue::integer(1));
  EXPECT_EQ(*big.find("last"), AgentValue::boolean(true));
}

}  // namespace
}  // namespace pallax
