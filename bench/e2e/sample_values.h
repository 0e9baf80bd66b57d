// The values that the end-to-end benchmark's application answers with: a page of match rows,
// small or about 1 MB. Keys are in ascending order and no text holds "/" or an "id" member, so
// the command's client text of a value is byte for byte its relay text, and a client finds an
// answer's id with a cheap scan.
#pragma once

#include <cstddef>
#include <string>

namespace pallax::bench {

/// About 1 MB, the size of a large reply.
inline constexpr std::size_t kBigValueBytes = std::size_t{1} << 20;

/// {"data":{"matches":[...],"nextCursor":"C-1"}} with `rows` rows, or as many as make it at
/// least `bytes` long.
std::string matchesValue(int rows, std::size_t bytes = 0);

}  // namespace pallax::bench
