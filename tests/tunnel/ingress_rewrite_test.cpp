/*
 * Checks how HTTP headers, targets and rules are handled between the tunnel and a local service,
 * mostly as tables of input and exact output. A request's attribution headers give a route id and
 * a visitor; the id picks a rule or a ready text answer, and the rule drives the rewriting of the
 * request. The header functions edit one HeaderList in place, so table loops start each case from
 * a fresh copy, while other tests let later checks build on earlier edits.
 */
#include "tunnel/ingress_rewrite.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace pemvo::tunnel {
namespace {

// Has no origin options, and with those defaults rewrite_request leaves Host alone.
// ForwardingHeaders copies the rule and swaps only `origin`.
const HttpRule kRule{.id = 7, .name = "blog", .path = "", .service = "127.0.0.1:8080", .origin = {}};

// The whole text must be one signed decimal that fits int64_t. Everything else gives 0, so a
// caller can't tell a missing or malformed header from a literal 0: "+42" is 42, but " 42" and
// "+-1" are 0.
TEST(IngressAttribution, RouteHeaderValues) {
  const struct {
    std::optional<std::string_view> value;
    int64_t id;
  } cases[] = {
      {"42", 42},       {"+42", 42},     {"-7", -7},
      {"4 2", 0},       {"42abc", 0},    {"0x2A", 0},
      {"+", 0},         {"", 0},         {std::nullopt, 0},
      {" 42", 0},       {"+-1", 0},      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},        {"-9223372036854775808", INT64_MIN},
      {"4\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_route_id(c.value), c.id) << (c.value ? std::string(*c.value) : "(none)");
  }
}

// The port is cut only when the whole text is a socket address, and an IPv6 address comes out in
// its short form without brackets. Other text passes unchanged.
TEST(IngressAttribution, VisitorNormalisation) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"203.0.113.7:40000", "203.0.113.7"},
      {"[2001:db8:0:0::1]:443", "2001:db8::1"},
      {"198.51.100.4", "198.51.100.4"},  // no port: not a socket address, kept
      {"proxy-7", "proxy-7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_visitor(c.in), c.out) << c.in;

  // Headers: the first value counts; a value that is no visible text is none.
  HeaderList h = {{"x-pemvo-route", "+42"}, {"x-pemvo-route", "9"},
                  {"x-pemvo-visitor", "[2001:db8::1]:443"}, {"accept", "*/*"}};
  EXPECT_EQ(attribution_from_headers(h), (Attribution{42, "2001:db8::1"}));
  h[2].value = "bad\x01";
  EXPECT_EQ(attribution_from_headers(h).visitor, "");
  // Removal goes by name alone: both route entries leave, and so does the visitor entry whose
  // value was just refused.
  remove_attribution_headers(h);
  EXPECT_EQ(h, (HeaderList{{"accept", "*/*"}}));
}

// Both halves are needed: an `upgrade` header and an "upgrade" token in `connection`. Tokens are
// trimmed, compared without case and gathered over repeated fields, but must match whole, so
// "upgraded" fails.
TEST(IngressRewrite, UpgradeDetection) {
  const struct {
    HeaderList headers;
    bool upgrade;
  } cases[] = {
      {{{"connection", "Upgrade"}, {"upgrade", "websocket"}}, true},
      {{{"connection", "Upgrade"}}, false},
      {{{"connection", "keep-alive, upgrade , "}, {"upgrade", "h2c"}}, true},
      {{{"connection", "keep-alive"}, {"connection", "UPGRADE"}, {"upgrade", "x"}}, true},
      {{{"connection", "upgrade\x80"}, {"upgrade", "websocket"}}, false},
      {{{"connection", "upgraded"}, {"upgrade", "websocket"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_upgrade_request(c.headers), c.upgrade) << c.headers[0].value;
}

// Headers leave for two reasons: a fixed hop-by-hop name, or being named in `connection`, as
// x-trace is here despite the different case.
TEST(IngressRewrite, HopByHopHeadersLeave) {
  HeaderList h = {{"connection", "keep-alive, X-Trace"}, {"x-trace", "1"}, {"keep-alive", "5"},
                  {"te", "trailers"}, {"trailer", "x"}, {"transfer-encoding", "chunked"},
                  {"proxy-connection", "x"}, {"accept", "a"}};
  strip_hop_by_hop(h, false);
  EXPECT_EQ(h, (HeaderList{{"accept", "a"}}));

  // An upgrade keeps `upgrade` and says only "upgrade" in `connection`.
  h = {{"connection", "Upgrade, x-a"}, {"upgrade", "websocket"}, {"x-a", "1"}};
  strip_hop_by_hop(h, true);
  EXPECT_EQ(h, (HeaderList{{"upgrade", "websocket"}, {"connection", "upgrade"}}));

  // Framing and Host named in `connection` stay: the proxy frames and
  // routes the message by them.
  h = {{"connection", "keep-alive, Content-Length, host, x-a"}, {"content-length", "3"},
       {"host", "a"}, {"x-a", "1"}};
  strip_hop_by_hop(h, false);
  EXPECT_EQ(h, (HeaderList{{"content-length", "3"}, {"host", "a"}}));

  // A `connection` value that is no visible text names nothing.
  h = {{"connection", "x-a\x7f"}, {"x-a", "1"}};
  strip_hop_by_hop(h, false);
  // The unreadable `connection` field itself still goes; it just takes no other header along.
  EXPECT_EQ(h, (HeaderList{{"x-a", "1"}}));
}

TEST(IngressRewrite, ForwardingHeaders) {
  const struct {
    HeaderList in;
    RouteOptions origin;
    HeaderList out;
  } cases[] = {
      {{{"host", "a.example"}},
       {},
       {{"host", "a.example"}, {"x-forwarded-for", "203.0.113.7"}, {"x-real-ip", "203.0.113.7"},
        {"x-forwarded-proto", "https"}, {"x-forwarded-host", "a.example"}}},
      {{{"x-forwarded-for", "198.51.100.1"}, {"x-forwarded-for", "10.0.0.1"},
        {"x-real-ip", "1.1.1.1"}, {"x-forwarded-proto", "http"}},
       {},
       {{"x-forwarded-for", "198.51.100.1, 203.0.113.7"}, {"x-real-ip", "203.0.113.7"},
        {"x-forwarded-proto", "https"}}},
      {{{"x-forwarded-for", "   "}, {"x-forwarded-host", "kept.example"}},
       {},
       {{"x-forwarded-host", "kept.example"}, {"x-forwarded-for", "203.0.113.7"},
        {"x-real-ip", "203.0.113.7"}, {"x-forwarded-proto", "https"}}},
      // A `host` connection token leaves Host where it is; host_header
      // still replaces it, the visitor's going to x-forwarded-host.
      {{{"host", "a.example"}, {"connection", "host"}},
       {},
       {{"host", "a.example"}, {"x-forwarded-for", "203.0.113.7"}, {"x-real-ip", "203.0.113.7"},
        {"x-forwarded-proto", "https"}, {"x-forwarded-host", "a.example"}}},
      {{{"host", "a.example"}, {"connection", "host"}},
       {.origin_https = false, .no_tls_verify = false, .host_header = "origin.local", .origin_server_name = ""},
       {{"x-forwarded-for", "203.0.113.7"}, {"x-real-ip", "203.0.113.7"},
        {"x-forwarded-proto", "https"}, {"x-forwarded-host", "a.example"}, {"host", "origin.local"}}},
  };
  for (const auto& c : cases) {
    HeaderList h = c.in;
    HttpRule rule = kRule;
    rule.origin = c.origin;
    rewrite_request(h, rule, "203.0.113.7", false);
    EXPECT_EQ(h, c.out);
  }

  // A visitor text that is no valid value leaves the headers it would fill.
  HeaderList h = {{"x-real-ip", "1.1.1.1"}};
  // No x-forwarded-for is added and x-real-ip keeps what arrived; x-forwarded-proto is still set
  // because it doesn't depend on the visitor.
  rewrite_request(h, kRule, "bad\r\nx: y", false);
  EXPECT_EQ(h, (HeaderList{{"x-real-ip", "1.1.1.1"}, {"x-forwarded-proto", "https"}}));
}

// The status and the request must agree: a 101 to a plain request and a 200 to an upgrade both
// lose `upgrade` and `connection`.
TEST(IngressRewrite, OriginResponseKeepsUpgradeOnlyOn101ToAnUpgrade) {
  const HeaderList in = {{"connection", "Upgrade"}, {"upgrade", "websocket"}, {"x-a", "1"}};
  const struct {
    unsigned status;
    bool upgrade;
    HeaderList out;
  } cases[] = {
      {101, true, {{"upgrade", "websocket"}, {"x-a", "1"}, {"connection", "upgrade"}}},
      {101, false, {{"x-a", "1"}}},
      {200, true, {{"x-a", "1"}}},
  };
  for (const auto& c : cases) {
    HeaderList h = in;
    map_origin_response_headers(h, c.status, c.upgrade);
    EXPECT_EQ(h, c.out) << c.status << " " << c.upgrade;
  }
}

// An absolute URL is split into authority and target, with "/" put before a bare query. Forms that
// are neither a path nor such a URL become "/" without an authority.
TEST(IngressRewrite, RequestTargets) {
  const struct {
    std::string_view in, target;
    std::optional<std::string> authority;
  } cases[] = {
      {"/app/page?x=1", "/app/page?x=1", std::nullopt},
      {"http://192.0.2.10/x", "/x", "192.0.2.10"},
      {"https://192.0.2.10:8080", "/", "192.0.2.10:8080"},
      {"http://h.example?q=1", "/?q=1", "h.example"},
      {"example.com:443", "/", std::nullopt},
      {"*", "/", std::nullopt},
      {"/a b", "/", std::nullopt},
      {"", "/", std::nullopt},
  };
  for (const auto& c : cases) {
    const OriginTarget t = origin_form_target(c.in);
    EXPECT_EQ(t.target, c.target) << c.in;
    EXPECT_EQ(t.authority, c.authority) << c.in;
  }
}

TEST(IngressRewrite, RepeatedCookiesJoinInTheFirstOnesPlace) {
  HeaderList h = {{"accept", "a"}, {"cookie", "a=1"}, {"x", "y"}, {"cookie", "b=2"}, {"cookie", "c=3"}};
  join_cookie_fields(h);
  EXPECT_EQ(h, (HeaderList{{"accept", "a"}, {"cookie", "a=1; b=2; c=3"}, {"x", "y"}}));
}

TEST(IngressRewrite, RuleLookupAndAnswers) {
  base::log::Capture capture("warn");
  auto tables = new_rule_tables(nullptr);
  // Covers the blog service only, so rule 3 is in the table yet its target is refused at lookup.
  const std::vector<std::string> allow = {"127.0.0.1:8080"};
  tables->replace({kRule, HttpRule{.id = 3, .name = "ssh", .path = "", .service = "127.0.0.1:22",
                                   .origin = {}}},
                  allow);

  auto found = lookup_rule(*tables, 7);
  ASSERT_TRUE(std::holds_alternative<HttpRule>(found));
  EXPECT_EQ(std::get<HttpRule>(found), kRule);
  EXPECT_EQ(std::get<std::string>(lookup_rule(*tables, 3)),
            "pemvo：這台 agent 不允許連到 127.0.0.1:22（allow_targets）\n");
  // 0 is also what parse_route_id gives for a missing or malformed header, so such a request would
  // get this answer too.
  EXPECT_EQ(std::get<std::string>(lookup_rule(*tables, 0)),
            "pemvo：agent 還沒收到這條規則，請稍候再試\n");

  base::log::Capture warnings("warn");
  base::Error cause("connection refused");
  cause = cause.context("outer");
  // The answer names only the rule; the service address and the error go to the log, where the
  // outermost context follows `error=`.
  const TextAnswer answer = bad_gateway(kRule, cause);
  EXPECT_EQ(answer, (TextAnswer{502, "pemvo：暫時連不到「blog」的服務（502）\n"}));
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_TRUE(warnings.contains("連不到服務 rule=blog service=127.0.0.1:8080 error=outer"));
}

TEST(IngressRewrite, OriginHostNames) {
  EXPECT_EQ(origin_host_name("[::1]:8443"), "::1");
  EXPECT_EQ(origin_host_name("localhost:8443"), "localhost");
  EXPECT_EQ(origin_host_name("10.0.0.5:443"), "10.0.0.5");
  EXPECT_EQ(origin_host_name("bare"), "bare");
}

}  // namespace
}  // namespace pemvo::tunnel
