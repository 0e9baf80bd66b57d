/*
 * Concatenates rows numbered from 0 into one JSON page, so equal arguments give equal bytes.
 */
#include "sample_values.h"

namespace pallax::bench {
namespace {

std::string matchRow(int number) {
  std::string n = std::to_string(number);
  return R"({"deck":"Mono Red Aggro","matchID":"M-)" + n + R"(","opponent":"Player )" + n +
         R"(","result":"won","turns":)" + std::to_string(number % 30 + 3) + "}";
}

}  // namespace

std::string matchesValue(int rows, std::size_t bytes) {
  std::string value = R"({"data":{"matches":[)";
  // Stops only once both minimums are met: with `rows` 1 and `bytes` 0, one row is written.
  for (int n = 0; n < rows || value.size() < bytes; ++n) {
    if (n > 0) value += ',';
    value += matchRow(n);
  }
  value += R"(],"nextCursor":"C-1"}})";
  return value;
}

}  // namespace pallax::bench
