// Pages of a list, and the opaque cursor that asks for the page after one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace pallax {

/// The rows to a page when a call gives no limit.
inline constexpr std::int64_t kDefaultLimit = 50;

/// Rows [offset, offset + count) of a list, and the cursor of the rows after them, if any.
struct Page {
  std::size_t offset = 0;
  std::size_t count = 0;
  std::optional<std::string> nextCursor;
};

/// The page of a list of `total` rows that `cursor` and `limit` ask for. `scope` stands for
/// the call's other arguments: a cursor carries a hash of it and of the limit, so that a
/// cursor given with other arguments fails with "invalid_cursor" instead of paging another
/// list. A cursor is valid only for a row that exists.
Outcome<Page> pageOf(std::size_t total, const std::optional<std::string>& cursor,
                     std::optional<std::int64_t> limit, std::string_view scope);

}  // namespace pallax
