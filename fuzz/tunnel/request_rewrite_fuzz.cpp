// A visitor's request head as the ingress reads it: the first line is the
// request target, every further line "name:value" one header field. Runs
// attribution, target and header rewriting, and checks what must hold for
// any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tunnel/ingress_rewrite.h"

using namespace pemvo::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t end = in.find('\n');
    lines.push_back(in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  const std::string_view target = lines.front();
  HeaderList headers;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(HeaderField{std::string(lines[i].substr(0, colon)),
                                  std::string(lines[i].substr(colon + 1))});
  }

  const Attribution who = attribution_from_headers(headers);
  remove_attribution_headers(headers);
  join_cookie_fields(headers);
  const OriginTarget t = origin_form_target(target);
  if (t.target.empty() || t.target.front() != '/') std::abort();
  const bool upgrade = is_upgrade_request(headers);
  HttpRule rule;
  rule.name = "r";
  rule.origin.host_header = "h";
  rewrite_request(headers, rule, who.visitor, upgrade);
  for (const HeaderField& f : headers) {
    if (f.name == kRouteHeader || f.name == kVisitorHeader || f.name == "transfer-encoding" ||
        f.name == "te" || f.name == "keep-alive") {
      std::abort();
    }
    if (f.name == "connection" && (!upgrade || f.value != "upgrade")) std::abort();
  }
  if (first_value(headers, "x-forwarded-proto") != std::optional<std::string_view>("https")) std::abort();
  return 0;
}
