// An origin's answer head through the ingress's one-pass reader of plain
// heads, held against the general parser. Whatever the plain reader takes,
// the general parser must take too, the same bytes, with the same start
// line, fields, length and connection fate; and the head the visitor gets
// from the plain reader's views must be the one the general path writes.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "beast_fields.h"
#include "plain_answer.h"

using namespace pemvo::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  PlainAnswer plain;
  if (!read_plain_answer(in, plain)) return 0;
  if (plain.size > in.size() || in.substr(plain.size - 4, 4) != "\r\n\r\n") std::abort();

  MessageHead head;
  HeadParser<false> parser(head);
  boost::system::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(in.data(), plain.size), ec);
  if (ec || used != plain.size || !parser.is_header_done()) std::abort();
  if (head.status != plain.status || head.version != plain.version || head.reason != plain.reason) std::abort();
  if (head.fields.size() != plain.field_count) std::abort();
  for (size_t i = 0; i < plain.field_count; ++i) {
    std::string lower(plain.fields[i].name);
    for (char& c : lower) c = pemvo::base::ascii_lower(c);
    if (head.fields[i].name != lower || head.fields[i].value != plain.fields[i].value) std::abort();
  }
  if (parser.chunked() || parser.content_length() != boost::optional<uint64_t>(plain.length)) std::abort();
  if (parser.keep_alive() != plain.keep_alive || parser.is_done() != (plain.length == 0)) std::abort();

  // The fields as each path writes them on.
  std::string from_views;
  append_plain_fields(from_views, plain);
  map_origin_response_headers(head.fields, head.status, false);
  std::string from_list;
  append_fields(from_list, head.fields);
  if (from_views != from_list) std::abort();
  return 0;
}
