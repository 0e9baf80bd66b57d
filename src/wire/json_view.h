// JsonView: a value of a JSON text read into a flat document (simdjson's DOM: one tape and one
// string buffer, both reused from one text to the next), lent by the reader that holds the
// document until its next read. A reply's value takes this form between the socket and the
// client: read once, written once, with no node of its own per value.
#pragma once

#include <string>

#include "wire/json_value.h"

namespace simdjson::dom {
class element;
}  // namespace simdjson::dom

namespace pallax {

/// The reply of a view was read by readJSON()'s rules but one: an integer of more than 64 bits
/// (2^64 or more, or below -2^63) does not read, where readJSON() reads it as a double. So the
/// text that write() gives always reads with readJSON().
class JsonView {
 public:
  /// A view of `element`, which must live as long as the view is used.
  explicit JsonView(const simdjson::dom::element& element) : element_(&element) {}

  /// Appends the value as the client reads it (kClientStyle): compact, the members of every
  /// object in ascending byte order of their keys, "/" as itself. Of members that share a key,
  /// the last one's value is written. Integers are written as their digits; an integer above
  /// INT64_MAX, and every other number, as the shortest text of the double it reads as.
  void write(std::string& out) const;

 private:
  const simdjson::dom::element* element_;
};

}  // namespace pallax
