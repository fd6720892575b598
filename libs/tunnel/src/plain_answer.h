// The usual answer head of an origin, read in one pass over the bytes.
//
// Most answers come whole in one read, framed by one Content-Length, with
// no field that asks anything of the proxy but Connection. Such a head is
// read here in place, at a fraction of what the general parser costs, and
// its fields stay views into the read buffer. Every other head (chunked, no
// length, 1xx, 204, 304, a folded line, a byte outside printable ASCII, a
// field the general parser might read otherwise, more fields than a plain
// head has room for) is left to the general parser whole. What this reader
// takes, the general parser takes too, with the same start line, fields,
// length and connection fate (a fuzz target holds the two side by side).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pemvo::tunnel {

struct PlainField {
  std::string_view name;   // as sent
  std::string_view value;  // without the blanks around it
};

struct PlainAnswer {
  static constexpr size_t kMaxFields = 32;

  size_t size = 0;  // of the head, its blank line included
  unsigned version = 11;
  unsigned status = 0;
  std::string_view reason;
  uint64_t length = 0;
  bool keep_alive = true;  // what the answer says of its connection
  std::array<PlainField, kMaxFields> fields;
  size_t field_count = 0;
};

// Reads `bytes` as a plain answer head: false when they do not start with
// a whole one (`out` is void then).
bool read_plain_answer(std::string_view bytes, PlainAnswer& out);

}  // namespace pemvo::tunnel
