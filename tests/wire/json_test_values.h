// Building and reading the values that the JSON tests compare.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "wire/json_reader.h"
#include "wire/json_value.h"

namespace pallax {

/// The value that `text` reads as; a failure to read fails the test and gives null.
inline AgentValue read(std::string_view text) {
  auto result = readJSON(text);
  EXPECT_TRUE(result.ok()) << text << ": " << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : AgentValue();
}

inline AgentValue object(std::initializer_list<AgentValue::Member> members) {
  return AgentValue(AgentValue::Object(members));
}

inline AgentValue array(std::initializer_list<AgentValue> elements) {
  return AgentValue(AgentValue::Array(elements));
}

/// `inner` inside `depth` arrays.
inline std::string nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace pallax
