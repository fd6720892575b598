/*
 * Prepares a visitor's request for an origin and the origin's answer for the visitor, mostly by
 * editing a HeaderList in place. The route id and visitor are read from their own headers, which
 * must happen before remove_attribution_headers takes those out, and lookup_rule turns the id into
 * a rule or a text for the visitor. rewrite_request then strips hop-by-hop fields through
 * HopByHopFilter and sets the forwarding fields. Field names are compared byte for byte against
 * lower-case names, so the lists must already hold lower-case names.
 */
#include "tunnel/ingress_rewrite.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/log.h"
#include "log_targets.h"
#include "base/socket_address.h"

namespace pemvo::tunnel {

namespace {

// for_each_list_piece for every visible `connection` value.
template <class F>
void for_each_connection_token(const HeaderList& headers, F piece) {
  // Several connection fields count as one list, so the walk goes on after the first. A value with
  // other bytes than visible text is skipped whole, not piece by piece.
  for (const HeaderField& f : headers) {
    if (f.name != "connection" || !is_visible_text(f.value)) continue;
    for_each_list_piece(f.value, piece);
  }
}

// Path and query characters a request target may hold: visible ASCII
// without blanks.
bool is_valid_origin_target(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  // Bytes above 0x7F fail whether char is signed or not: they are either negative or too large.
  return std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

}  // namespace

// The view points into the list, so it must be copied before the list is changed. A field that is
// present but empty gives an empty view, not nullopt.
std::optional<std::string_view> first_value(const HeaderList& headers, std::string_view name) {
  for (const HeaderField& f : headers) {
    if (f.name == name) return std::string_view(f.value);
  }
  return std::nullopt;
}

void remove_all(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const HeaderField& f) { return f.name == name; });
}

// An empty value passes, so callers that need some text check for that themselves.
bool is_visible_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E);
  });
}

bool is_valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Unlike is_visible_text, this lets bytes from 0x80 up through, such as UTF-8 text. Without
    // the cast they would be negative where char is signed, and fail the lower bound.
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
  });
}

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

// Only the IP part is formatted, so a port is dropped. Text that does not parse as a socket
// address is returned unchanged.
std::string normalise_visitor(std::string_view visitor) {
  auto addr = base::parse_socket_address(visitor);
  if (!addr) return std::string(visitor);
  return base::format_ip_address(addr->ip);
}

// Yields 0 for a missing, empty, malformed or overflowing value, so a caller cannot tell these
// from a literal "0".
int64_t parse_route_id(std::optional<std::string_view> value) {
  if (!value || value->empty() || !is_visible_text(*value)) return 0;
  std::string_view text = *value;
  bool negative = false;
  // from_chars reads a minus but no plus, so one sign is taken off here: "+42" gives 42. A second
  // sign fails the digit check below, so "+-5" gives 0.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  // Read with the sign so that the smallest value fits.
  const std::string signed_text = (negative ? "-" : "") + std::string(text);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), id);
  // Digits alone may still overflow: "9223372036854775808" is one past the largest int64_t and
  // gives 0, while the same digits with a minus fit.
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return 0;
  return id;
}

Attribution attribution_from_headers(const HeaderList& headers) {
  Attribution a;
  a.route = parse_route_id(first_value(headers, kRouteHeader));
  auto visitor = first_value(headers, kVisitorHeader);
  if (visitor && is_visible_text(*visitor)) a.visitor = normalise_visitor(*visitor);
  return a;
}

void remove_attribution_headers(HeaderList& headers) {
  remove_all(headers, kRouteHeader);
  remove_all(headers, kVisitorHeader);
}

// Cookie fields are merged into the place of the first: "a=1" and "b=2" become "a=1; b=2". Other
// fields keep their order.
void join_cookie_fields(HeaderList& headers) {
  HeaderList out;
  out.reserve(headers.size());
  // Serves only as a mark that a cookie has been met. The field it points to has been moved from
  // by then, so text is appended through cookie_at instead.
  HeaderField* cookie = nullptr;
  size_t cookie_at = 0;
  for (HeaderField& f : headers) {
    if (f.name == "cookie" && cookie != nullptr) {
      out[cookie_at].value += "; ";
      out[cookie_at].value += f.value;
      continue;
    }
    if (f.name == "cookie") {
      cookie = &f;
      cookie_at = out.size();
    }
    out.push_back(std::move(f));
  }
  headers = std::move(out);
}

// Always leaves a target that starts with "/"; authority is filled only from the absolute form.
OriginTarget origin_form_target(std::string_view target) {
  OriginTarget out;
  std::string_view path = target;
  const size_t scheme_end = target.find("://");
  const size_t first_slash = target.find('/');
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      (first_slash == std::string_view::npos || first_slash > scheme_end)) {
    // Absolute form: scheme "://" authority [path-abempty] ["?" query].
    std::string_view rest = target.substr(scheme_end + 3);
    // The authority may end at a query or fragment without a path. A rest of "h/a?x=1#top" gives
    // authority "h" and path "/a?x=1".
    const size_t path_start = rest.find_first_of("/?#");
    out.authority = std::string(rest.substr(0, path_start));
    path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    const size_t fragment = path.find('#');
    if (fragment != std::string_view::npos) path = path.substr(0, fragment);
  } else if (target.empty() || target.front() != '/') {
    // Authority form (CONNECT), asterisk form, or nothing a target reads as.
    out.target = "/";
    return out;
  }
  if (path.empty()) {
    out.target = "/";
  } else if (path.front() == '?') {
    // An absolute target may have a query and no path: "?q=1" becomes "/?q=1".
    out.target = "/" + std::string(path);
  } else {
    out.target = std::string(path);
  }
  // A blank, control character or non-ASCII byte replaces the whole target with "/", while an
  // authority found above is kept.
  if (!is_valid_origin_target(out.target)) out.target = "/";
  return out;
}

TextAnswer text_response(unsigned status, std::string text) {
  return TextAnswer{status, std::move(text)};
}

// The pointer leads into the given RuleSet and is valid only while that set lives unchanged. An id
// in neither map gets the text that asks the visitor to try again later.
std::variant<const HttpRule*, std::string> lookup_rule(const RuleSet& rules, int64_t id) {
  if (auto it = rules.allowed.find(id); it != rules.allowed.end()) return &it->second;
  if (auto it = rules.refused.find(id); it != rules.refused.end()) {
    return "pemvo：這台 agent 不允許連到 " + it->second + "（allow_targets）\n";
  }
  return std::string("pemvo：agent 還沒收到這條規則，請稍候再試\n");
}

// Returns a copy of the rule, because the rule set is held only until this function returns and a
// pointer into it could dangle.
std::variant<HttpRule, std::string> lookup_rule(const RuleTables& tables, int64_t id) {
  const auto rules = tables.rules();
  auto looked = lookup_rule(*rules, id);
  if (auto* text = std::get_if<std::string>(&looked)) return std::move(*text);
  return *std::get<const HttpRule*>(looked);
}

// Length faults are reported ahead of a repeated host. A request without a host field passes here.
RequestFault request_fault(const HeaderList& headers) {
  size_t lengths = 0, codings = 0, hosts = 0;
  bool chunked_alone = true;
  for (const HeaderField& f : headers) {
    if (f.name == "host") ++hosts;
    if (f.name == "content-length") {
      ++lengths;
      // A comma means several lengths in one field, so "5, 5" counts as two and is refused even
      // though they agree.
      if (f.value.find(',') != std::string::npos) ++lengths;
    }
    if (f.name == "transfer-encoding") {
      ++codings;
      // "chunked" must be the whole value: "gzip, chunked" is refused, and so are two fields that
      // each say "chunked", by the count of codings.
      if (!base::equal_ignoring_ascii_case(trim(f.value), "chunked")) chunked_alone = false;
    }
  }
  if (lengths > 1 || (lengths != 0 && codings != 0) || codings > 1 || !chunked_alone) {
    return RequestFault::ambiguous_length;
  }
  if (hosts > 1) return RequestFault::malformed;
  return RequestFault::none;
}

// Call this only once a fault is found: RequestFault::none would also get a 400, with the
// malformed text.
TextAnswer fault_answer(RequestFault fault) {
  return text_response(400, fault == RequestFault::ambiguous_length ? "pemvo：請求的長度不明確\n"
                                                                    : "pemvo：請求的格式不對\n");
}

// Both parts are needed: an upgrade field and a connection list that names it, as in "keep-alive,
// Upgrade".
bool is_upgrade_request(const HeaderList& headers) {
  if (!first_value(headers, "upgrade")) return false;
  bool found = false;
  for_each_connection_token(headers, [&](std::string_view piece) {
    if (base::equal_ignoring_ascii_case(piece, "upgrade")) found = true;
  });
  return found;
}

void HopByHopFilter::add_connection_value(std::string_view value) {
  // What most messages say, naming only a field that goes anyway.
  if (base::equal_ignoring_ascii_case(value, "keep-alive")) return;
  if (!is_visible_text(value)) return;
  for_each_list_piece(value, [&](std::string_view piece) {
    // A piece that is no header name can match no field, so it is not kept.
    if (!is_header_name(piece)) return;
    std::string name(piece);
    std::transform(name.begin(), name.end(), name.begin(), base::ascii_lower);
    // The upgrade field must survive here, or strip_hop_by_hop would announce an upgrade whose
    // protocol is gone.
    if (keep_upgrade_ && name == "upgrade") return;
    // The message's framing and its host are the proxy's to keep: named
    // here, they would leave a body the next hop reads as a request.
    if (name == "content-length" || name == "transfer-encoding" || name == "host") return;
    // Most messages name only "keep-alive", which goes anyway: the list
    // stays empty then and costs nothing.
    if (drops(name)) return;
    named_.push_back(std::move(name));
  });
}

// Expects a lower-case name. A name added to the fixed ones must stand under the case of its exact
// length, or it is never compared.
bool HopByHopFilter::drops(std::string_view name) const {
  // Every field of every message asks: the lengths sort most out at once.
  switch (name.size()) {
    case 2:
      if (name == "te") return true;
      break;
    case 7:
      if (name == "trailer" || (!keep_upgrade_ && name == "upgrade")) return true;
      break;
    case 10:
      if (name == "connection" || name == "keep-alive") return true;
      break;
    case 16:
      if (name == "proxy-connection") return true;
      break;
    case 17:
      if (name == "transfer-encoding") return true;
      break;
    default:
      break;
  }
  return !named_.empty() && std::find(named_.begin(), named_.end(), name) != named_.end();
}

void strip_hop_by_hop(HeaderList& headers, bool keep_upgrade) {
  HopByHopFilter filter(keep_upgrade);
  // The connection values are gathered before anything is erased, since a field may stand ahead of
  // the connection field that names it.
  for (const HeaderField& f : headers) {
    if (f.name == "connection") filter.add_connection_value(f.value);
  }
  // One pass over the list: every message goes through here.
  std::erase_if(headers, [&](const HeaderField& f) { return filter.drops(f.name); });
  // The visitor's or origin's own connection fields were dropped above, so the upgrade is
  // announced anew, without the other names they listed.
  if (keep_upgrade) headers.push_back(HeaderField{"connection", "upgrade"});
}

void rewrite_request(HeaderList& headers, const HttpRule& rule, std::string_view visitor,
                     bool upgrade) {
  std::optional<std::string> host;
  // Copied, since the edits below would leave a view into the list dangling.
  if (auto h = first_value(headers, "host")) host = std::string(*h);
  strip_hop_by_hop(headers, upgrade);

  // The visitor goes at the end of an earlier chain: a prior "a" and visitor "b" give "a, b". The
  // chain is read after the strip, so one named in a connection field is not carried on.
  std::string forwarded_for(visitor);
  if (auto prior = first_value(headers, "x-forwarded-for");
      prior && is_visible_text(*prior) && !trim(*prior).empty()) {
    forwarded_for = std::string(*prior) + ", " + std::string(visitor);
  }
  // Each field set here replaces every one of its name, and they go last in
  // this order; the old ones leave in one pass.
  const bool set_forwarded_for = is_valid_value(forwarded_for);
  const bool set_real_ip = is_valid_value(visitor);
  const std::string& host_header = rule.origin.host_header;
  // Without a usable host_header in the rule, the visitor's host field stays as it came.
  const bool set_host = !host_header.empty() && is_valid_value(host_header);
  std::erase_if(headers, [&](const HeaderField& f) {
    const std::string_view name = f.name;
    return (set_forwarded_for && name == "x-forwarded-for") || (set_real_ip && name == "x-real-ip") ||
           name == "x-forwarded-proto" || (host && name == "x-forwarded-host") || (set_host && name == "host");
  });
  if (set_forwarded_for) headers.push_back(HeaderField{"x-forwarded-for", std::move(forwarded_for)});
  if (set_real_ip) headers.push_back(HeaderField{"x-real-ip", std::string(visitor)});
  headers.push_back(HeaderField{"x-forwarded-proto", "https"});
  if (host) headers.push_back(HeaderField{"x-forwarded-host", std::move(*host)});
  if (set_host) headers.push_back(HeaderField{"host", host_header});
}

void map_origin_response_headers(HeaderList& headers, unsigned status, bool upgrade) {
  // The upgrade fields are kept only when the visitor asked for an upgrade and the origin agreed
  // with 101; on other answers they are stripped.
  strip_hop_by_hop(headers, status == 101 && upgrade);
}

// The service address and error text go to the log only; the visitor sees just the rule's name.
TextAnswer bad_gateway(const HttpRule& rule, const base::Error& error) {
  PEMVO_WARN(kIngressLog, "連不到服務", {"rule", rule.name}, {"service", rule.service},
             {"error", error.message()});
  return text_response(502, "pemvo：暫時連不到「" + rule.name + "」的服務（502）\n");
}

std::string origin_host_name(std::string_view service) {
  // The last colon splits off the port, so those inside a bracketed IPv6 address stay: "[::1]:80"
  // gives "[::1]" and then "::1".
  const size_t colon = service.rfind(':');
  std::string_view host = colon == std::string_view::npos ? service : service.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return std::string(host);
}

}  // namespace pemvo::tunnel
