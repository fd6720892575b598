// What the HTTP ingress does to a request on its way to a local web origin,
// and to the origin's answer on its way back: attribution of a request to a
// rule and a visitor, the forwarding and hop-by-hop header rules, the rule
// lookup and the agent's own 502 answers.
//
// Pure code: no I/O, no Asio. Headers are held in one neutral form that both
// the HTTP/1.1 and the HTTP/2 side convert to and from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "tunnel/messages.h"
#include "tunnel/rule_tables.h"

namespace pemvo::tunnel {

// One header field; `name` is always lower case.
struct HeaderField {
  std::string name;
  std::string value;
  bool operator==(const HeaderField&) const = default;
};
using HeaderList = std::vector<HeaderField>;

inline constexpr std::string_view kRouteHeader = "x-pemvo-route";
inline constexpr std::string_view kVisitorHeader = "x-pemvo-visitor";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// The first value of `name` (lower case), if any.
std::optional<std::string_view> first_value(const HeaderList& headers, std::string_view name);
void remove_all(HeaderList& headers, std::string_view name);

// Every byte a tab or within 0x20..0x7E.
bool is_visible_text(std::string_view value);
// No byte below 0x20 but the tab, and no 0x7F.
bool is_valid_value(std::string_view value);
// An RFC 9110 token, and one of its characters.
bool is_header_name(std::string_view name);
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
inline bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Blanks (spaces and tabs) off both ends.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
// Calls `piece` for every comma-separated piece of `list`, trimmed, in order.
template <class F>
void for_each_list_piece(std::string_view list, F piece) {
  for (;;) {
    const size_t comma = list.find(',');
    piece(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// A literal "a.b.c.d:port" or "[v6]:port" becomes the address alone in its
// standard text form; anything else is returned unchanged.
std::string normalise_visitor(std::string_view visitor);

// The rule id of an `x-pemvo-route` value: an optional sign and decimal
// digits within the signed 64-bit range; 0 for anything else and for none.
int64_t parse_route_id(std::optional<std::string_view> value);

struct Attribution {
  int64_t route = 0;
  std::string visitor;
  bool operator==(const Attribution&) const = default;
};
// The attribution that an HTTP/2 request carries in its own headers.
Attribution attribution_from_headers(const HeaderList& headers);
void remove_attribution_headers(HeaderList& headers);

// Repeated `cookie` fields joined by "; " into the first one's place.
void join_cookie_fields(HeaderList& headers);

// The request target as the origin gets it (origin form): the path and query
// of an absolute-form target, "/" for an empty path, an authority-form or
// asterisk target and anything that is no valid target. `authority` is set
// to the authority of an absolute-form target.
struct OriginTarget {
  std::string target;
  std::optional<std::string> authority;
};
OriginTarget origin_form_target(std::string_view target);

// The agent's own answer: status, content type kTextContentType, the text.
struct TextAnswer {
  unsigned status = 502;
  std::string body;
  bool operator==(const TextAnswer&) const = default;
};
TextAnswer text_response(unsigned status, std::string text);

// The allowed rule of `id`, or the text of the 502 answer (for a refused
// target, or for a rule not received yet).
std::variant<const HttpRule*, std::string> lookup_rule(const RuleSet& rules, int64_t id);
// The same with a copy of the rule.
std::variant<HttpRule, std::string> lookup_rule(const RuleTables& tables, int64_t id);

// Why a visitor's request cannot be forwarded as it stands: its body
// length can be read more than one way (two lengths, a length beside a
// transfer coding, a coding other than chunked alone), or its head is not
// well formed (two Host fields; for HTTP/1.1 also what its parser refuses).
enum class RequestFault { none, ambiguous_length, malformed };
RequestFault request_fault(const HeaderList& headers);
// The agent's 400 answer for a fault.
TextAnswer fault_answer(RequestFault fault);

bool is_upgrade_request(const HeaderList& headers);
void strip_hop_by_hop(HeaderList& headers, bool keep_upgrade);

// What strip_hop_by_hop drops, asked of one field at a time: the
// hop-by-hop fields and those that a Connection field names.
class HopByHopFilter {
 public:
  explicit HopByHopFilter(bool keep_upgrade) : keep_upgrade_(keep_upgrade) {}
  // The value of one Connection field of the message.
  void add_connection_value(std::string_view value);
  // Whether the field named `name` (lower case) goes.
  bool drops(std::string_view name) const;

 private:
  bool keep_upgrade_;
  std::vector<std::string> named_;  // lower case
};
void rewrite_request(HeaderList& headers, const HttpRule& rule, std::string_view visitor,
                     bool upgrade);
// The header part of mapping an origin's answer for the visitor.
void map_origin_response_headers(HeaderList& headers, unsigned status, bool upgrade);

// The 502 answer for an origin that could not be used; logs the WARN line
// "連不到服務" with the error's outermost message.
TextAnswer bad_gateway(const HttpRule& rule, const base::Error& error);

// The default TLS server name of a `service` text: the text before its last
// ':' with brackets stripped from both ends.
std::string origin_host_name(std::string_view service);

}  // namespace pemvo::tunnel
