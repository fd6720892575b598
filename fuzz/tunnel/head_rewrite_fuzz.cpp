// A visitor's HTTP/1.1 request head through what the "h1" ingress does to
// it: the head parser, the refusals, the rewrite and the head writer. What
// goes to the origin, with a body of the framing the parser found, must
// read back as exactly one message with that body's length, framed once,
// every line ending in CRLF and none folded.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "beast_fields.h"

namespace http = boost::beast::http;
using namespace pemvo::tunnel;

namespace {

// Feeds `bytes` to `parser` until it has a whole head; false when the
// bytes end first or the parser refuses them.
bool parse_head(HeadParser<true>& parser, std::string_view bytes) {
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    if (bytes.empty()) return false;
    const size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec) return false;
    if (used == 0) return false;
  }
  return true;
}

void check_lines(std::string_view head) {
  if (!head.ends_with("\r\n\r\n")) std::abort();
  head.remove_suffix(2);
  while (!head.empty()) {
    const size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    if (line.empty() || line.front() == ' ' || line.front() == '\t') std::abort();
    if (line.find_first_of("\r\n") != std::string_view::npos) std::abort();
    head.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  MessageHead request;
  HeadParser<true> parser(request);
  if (!parse_head(parser, in)) return 0;
  if (request_fault(request.fields) != RequestFault::none) return 0;
  const BodyFraming framing = parsed_framing(parser);
  remove_attribution_headers(request.fields);
  HttpRule rule;
  rule.name = "r";
  std::string out;
  write_origin_request(request, framing, rule, "203.0.113.7", out);
  check_lines(out);

  // The body the origin would get after it, as the ingress frames it.
  constexpr uint64_t kBodyMade = 1 << 16;
  std::string body;
  uint64_t body_length = 0;
  if (framing.chunked) {
    body = "5\r\nhello\r\n0\r\n\r\n";
    body_length = 5;
  } else if (framing.length) {
    body_length = *framing.length;
    if (body_length <= kBodyMade) body.assign(static_cast<size_t>(body_length), 'b');
  }
  const bool whole = framing.chunked || body_length <= kBodyMade;
  const std::string wire = out + body;

  http::request_parser<http::string_body> again;
  again.header_limit(1 << 20);
  again.body_limit(boost::none);
  boost::system::error_code ec;
  size_t used = 0;
  while (used < wire.size() && !again.is_done()) {
    const size_t n = again.put(boost::asio::buffer(wire.data() + used, wire.size() - used), ec);
    used += n;
    if (ec == http::error::need_more && !whole && again.is_header_done()) break;
    if (ec) std::abort();
    if (n == 0) break;
  }
  if (!again.is_header_done()) std::abort();
  const auto& m = again.get();
  if (again.chunked() != framing.chunked) std::abort();
  if (!framing.chunked && again.content_length() != (framing.length ? boost::optional<uint64_t>(*framing.length)
                                                                    : boost::none)) {
    std::abort();
  }
  size_t lengths = 0, codings = 0;
  for (const auto& f : m) {
    if (boost::beast::iequals(f.name_string(), "content-length")) ++lengths;
    if (boost::beast::iequals(f.name_string(), "transfer-encoding")) ++codings;
  }
  if (lengths != (framing.length && !framing.chunked ? 1u : 0u) || codings != (framing.chunked ? 1u : 0u)) {
    std::abort();
  }
  if (whole) {
    // One message, all of it, nothing after.
    if (!again.is_done() || used != wire.size() || m.body().size() != body_length) std::abort();
  }
  return 0;
}
