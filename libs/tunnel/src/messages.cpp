/*
 * Converts control messages between their structs and JSON text, and prints them for diagnostics.
 * Outgoing messages are written directly, with the tag "t" as first member. An incoming line is
 * read twice: parse_server_msg first finds which variant the tag names, then fill() reads the same
 * line again through that variant's field table. The read_value overloads do the same for the
 * structs nested inside messages. The tables are function-local statics, built on first use and
 * shared by later calls.
 */
#include "tunnel/messages.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/json.h"
#include "base/json_write.h"

namespace pemvo::tunnel {

namespace json = base::json;
using json::Need;
using json::Reader;

// ---- writing --------------------------------------------------------------

void write_agent_msg(const AgentMsg& msg, std::string& out) {
  // Only the object itself is written; this function adds no line end.
  json::Writer w(out);
  w.begin_object();
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The branches are chosen at compile time, so each may use members that only its own type
        // has.
        if constexpr (std::is_same_v<M, Hello>) {
          w.member("t", "hello")
              .member("version", m.version)
              .member("token", m.token)
              .member("name", m.name)
              .member("agent_version", m.agent_version)
              .member("connector", m.connector);
          // An empty list is left out altogether rather than sent as an empty array.
          if (!m.caps.empty()) {
            w.key("caps").begin_array();
            for (const auto& c : m.caps) w.string(c);
            w.end_array();
          }
        } else if constexpr (std::is_same_v<M, Ping>) {
          w.member("t", "ping").member("ts", m.ts);
        } else if constexpr (std::is_same_v<M, Pong>) {
          w.member("t", "pong").member("ts", m.ts);
        } else {
          // Takes whatever type is left over. A new AgentMsg alternative needs its own branch
          // above: with uuid and reason members it would go out as open_failed, and without them
          // this does not compile.
          w.member("t", "open_failed").member("uuid", m.uuid).member("reason", m.reason);
        }
      },
      msg);
  w.end_object();
}

// ---- record readers ---------------------------------------------------------

bool read_value(Reader& r, RouteOptions& v) {
  // No field here is required, so an object that names just one option is accepted.
  static const json::Record<RouteOptions> rec(
      "struct RouteOptions",
      {json::member<&RouteOptions::origin_https>("origin_https"),
       json::member<&RouteOptions::no_tls_verify>("no_tls_verify"),
       json::member<&RouteOptions::host_header>("host_header"),
       json::member<&RouteOptions::origin_server_name>("origin_server_name")},
      {.surplus_invalid_length = true});
  return rec.read(r, v);
}

bool read_value(Reader& r, HttpRule& v) {
  // A rule must have a name and a service; id, path and origin may be missing.
  static const json::Record<HttpRule> rec(
      "struct HttpRule",
      {json::member<&HttpRule::id>("id"), json::member<&HttpRule::name>("name", Need::required),
       json::member<&HttpRule::path>("path"),
       json::member<&HttpRule::service>("service", Need::required),
       json::member<&HttpRule::origin>("origin")},
      {.surplus_invalid_length = true});
  return rec.read(r, v);
}

bool read_value(Reader& r, ProxyResult& v) {
  // The JSON name "public" is a C++ keyword, so the member is called public_address. The name in
  // this table is what the sender must use.
  static const json::Record<ProxyResult> rec(
      "struct ProxyResult",
      {json::member<&ProxyResult::name>("name", Need::required),
       json::member<&ProxyResult::ok>("ok", Need::required),
       json::member<&ProxyResult::error>("error"),
       json::member<&ProxyResult::public_address>("public")},
      {.surplus_invalid_length = true});
  return rec.read(r, v);
}

namespace {

// Shared by the variant tables below. The nested structs above carry no tag and therefore set no
// positional prefix.
constexpr json::RecordOptions kVariant{.positional_prefix = 1, .surplus_invalid_length = true};

// The variants' field tables, in the tag order of ServerMsg.
const json::Record<HelloOk>& hello_ok_record() {
  // The whole results list is required, so a greeting without it is refused even when it would be
  // empty.
  static const json::Record<HelloOk> rec(
      "struct variant ServerMsg::HelloOk",
      {json::member<&HelloOk::agent_id>("agent_id", Need::required),
       json::member<&HelloOk::relay_host>("relay_host", Need::required),
       json::member<&HelloOk::relay_port>("relay_port", Need::required),
       json::member<&HelloOk::relay_key>("relay_key", Need::required),
       json::member<&HelloOk::results>("results", Need::required)},
      kVariant);
  return rec;
}
const json::Record<Reject>& reject_record() {
  static const json::Record<Reject> rec("struct variant ServerMsg::Reject",
                                        {json::member<&Reject::reason>("reason", Need::required)},
                                        kVariant);
  return rec;
}
const json::Record<Open>& open_record() {
  // local, mode and route may be missing; a message without uuid, proxy or visitor is refused.
  static const json::Record<Open> rec(
      "struct variant ServerMsg::Open",
      {json::member<&Open::uuid>("uuid", Need::required),
       json::member<&Open::proxy>("proxy", Need::required),
       json::member<&Open::visitor>("visitor", Need::required),
       json::member<&Open::local>("local"), json::member<&Open::mode>("mode"),
       json::member<&Open::route>("route")},
      kVariant);
  return rec;
}
const json::Record<Routes>& routes_record() {
  static const json::Record<Routes> rec("struct variant ServerMsg::Routes",
                                        {json::member<&Routes::http>("http", Need::required)},
                                        kVariant);
  return rec;
}
const json::Record<Update>& update_record() {
  // The message has no fields, yet it gets a table so that it takes the same path through fill()
  // as the others.
  static const json::Record<Update> rec("struct variant ServerMsg::Update", {}, kVariant);
  return rec;
}
const json::Record<Ping>& ping_record() {
  // Ping and Pong are the same structs that write_agent_msg sends; only the error text here speaks
  // of ServerMsg.
  static const json::Record<Ping> rec("struct variant ServerMsg::Ping",
                                      {json::member<&Ping::ts>("ts", Need::required)}, kVariant);
  return rec;
}
const json::Record<Pong>& pong_record() {
  static const json::Record<Pong> rec("struct variant ServerMsg::Pong",
                                      {json::member<&Pong::ts>("ts", Need::required)}, kVariant);
  return rec;
}

template <class T>
base::Result<ServerMsg> fill(const json::Record<T>& rec, std::string_view line) {
  // The tag pass has checked the JSON text, its depth and what follows it;
  // field faults carry no position.
  auto v = rec.parse(line, {.skip_counts_depth = true, .positions = false});
  // The error is moved out of the result, which is not used again.
  if (!v.ok()) return std::move(v).error();
  return ServerMsg(std::move(*v));
}

}  // namespace

base::Result<ServerMsg> parse_server_msg(std::string_view line) {
  size_t variant = 0;
  bool array_form = false;
  // This pass settles only the variant; the fields are read afterwards, so a fault in the JSON
  // text is reported before one in a field.
  auto tag_error = json::parse_detailed(
      line,
      [&](Reader& r) {
        // variant becomes the index of the tag in this list: "open" is third and gives 2. The
        // order must match the cases of the switch below, or a message would be read with another
        // variant's table.
        return json::scan_tagged(r, "t",
                                 {"hello_ok", "reject", "open", "routes", "update", "ping", "pong"},
                                 "internally tagged enum ServerMsg", variant, array_form);
      },
      {.skip_counts_depth = true});
  if (tag_error) return tag_error->to_error();
  switch (variant) {
    case 0: return fill(hello_ok_record(), line);
    case 1: return fill(reject_record(), line);
    case 2: return fill(open_record(), line);
    case 3: return fill(routes_record(), line);
    case 4: return fill(update_record(), line);
    case 5: return fill(ping_record(), line);
    // Stands for index 6, "pong". A tag added to the list needs a case of its own, or it would be
    // read as a Pong.
    default: return fill(pong_record(), line);
  }
}

// ---- diagnostic text ----------------------------------------------------------

namespace {

std::string debug_quoted(std::string_view s) {
  // describe_string gives `string "..."` in the debug form we want.
  return json::describe_string(s).substr(std::string_view("string ").size());
}
std::string shown(bool b) { return b ? "true" : "false"; }
std::string shown(const std::string& s) { return debug_quoted(s); }
// The wrapper keeps a missing value apart from an empty one: None against Some("").
std::string shown(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quoted(*s) + ")" : "None";
}
std::string shown(const RouteOptions& o) {
  // Doubled braces are how fmt prints a single one, here and in the formats below.
  return fmt::format(
      "RouteOptions {{ origin_https: {}, no_tls_verify: {}, host_header: {}, "
      "origin_server_name: {} }}",
      shown(o.origin_https), shown(o.no_tls_verify), shown(o.host_header),
      shown(o.origin_server_name));
}
template <class T>
std::string shown(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // Elements are printed by debug_text rather than shown, so a vector's element type needs a
    // debug_text overload.
    out += debug_text(items[i]);
  }
  return out + "]";
}

}  // namespace

// The nested origin goes through the RouteOptions overload of shown, which puts its braces inside
// these.
std::string debug_text(const HttpRule& r) {
  return fmt::format("HttpRule {{ id: {}, name: {}, path: {}, service: {}, origin: {} }}", r.id,
                     shown(r.name), shown(r.path), shown(r.service), shown(r.origin));
}

std::string debug_text(const ProxyResult& r) {
  // Prints the field under its JSON name, "public", not under the member's name.
  return fmt::format("ProxyResult {{ name: {}, ok: {}, error: {}, public: {} }}", shown(r.name),
                     shown(r.ok), shown(r.error), shown(r.public_address));
}

std::string debug_text(const ServerMsg& msg) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        // A type without a branch of its own ends in the last one and is printed as a Pong if it
        // has a ts member; otherwise it does not compile.
        if constexpr (std::is_same_v<M, HelloOk>) {
          return fmt::format(
              "HelloOk {{ agent_id: {}, relay_host: {}, relay_port: {}, relay_key: {}, "
              "results: {} }}",
              m.agent_id, shown(m.relay_host), m.relay_port, shown(m.relay_key), shown(m.results));
        } else if constexpr (std::is_same_v<M, Reject>) {
          return fmt::format("Reject {{ reason: {} }}", shown(m.reason));
        } else if constexpr (std::is_same_v<M, Open>) {
          return fmt::format(
              "Open {{ uuid: {}, proxy: {}, visitor: {}, local: {}, mode: {}, route: {} }}",
              shown(m.uuid), shown(m.proxy), shown(m.visitor), shown(m.local), shown(m.mode),
              m.route);
        } else if constexpr (std::is_same_v<M, Routes>) {
          return fmt::format("Routes {{ http: {} }}", shown(m.http));
        } else if constexpr (std::is_same_v<M, Update>) {
          // There are no fields to show, so the bare name is printed without braces.
          return "Update";
        } else if constexpr (std::is_same_v<M, Ping>) {
          return fmt::format("Ping {{ ts: {} }}", m.ts);
        } else {
          return fmt::format("Pong {{ ts: {} }}", m.ts);
        }
      },
      msg);
}

// Wraps the text as shown does for optional strings, so an absent message prints as None and an
// Update as Some(Update).
std::string debug_text(const std::optional<ServerMsg>& msg) {
  return msg ? "Some(" + debug_text(*msg) + ")" : "None";
}

}  // namespace pemvo::tunnel
