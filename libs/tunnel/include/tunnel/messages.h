// The tunnel's control messages: what the agent writes (AgentMsg) and what
// it reads from the server (ServerMsg), one JSON object per line, tagged by
// the member `t`; and the records carried inside them (publish results and
// HTTP route rules).
//
// Pure code: no I/O, no Asio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace pemvo::tunnel {

// ---- records ----------------------------------------------------------

// How a rule's local web origin is reached.
struct RouteOptions {
  bool origin_https = false;
  bool no_tls_verify = false;
  std::string host_header;
  std::string origin_server_name;
  bool operator==(const RouteOptions&) const = default;
};

struct HttpRule {
  int64_t id = 0;
  std::string name;
  std::string path;
  std::string service;
  RouteOptions origin;
  bool operator==(const HttpRule&) const = default;
};

// The server's answer for one published item.
struct ProxyResult {
  std::string name;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> public_address;  // JSON key `public`
  bool operator==(const ProxyResult&) const = default;
};

// ---- agent to server ----------------------------------------------------

struct Hello {
  uint32_t version = 1;
  std::string token;
  std::string name;
  std::string agent_version;
  std::string connector;
  std::vector<std::string> caps;  // left out of the JSON when empty
};
struct Ping {
  int64_t ts = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  int64_t ts = 0;
  bool operator==(const Pong&) const = default;
};
struct OpenFailed {
  std::string uuid;
  std::string reason;
};

using AgentMsg = std::variant<Hello, Ping, Pong, OpenFailed>;

// Appends the message's compact JSON text (no line feed) to `out`.
void write_agent_msg(const AgentMsg& msg, std::string& out);

// ---- server to agent ----------------------------------------------------

struct HelloOk {
  int64_t agent_id = 0;
  std::string relay_host;
  uint16_t relay_port = 0;
  std::string relay_key;
  std::vector<ProxyResult> results;
  bool operator==(const HelloOk&) const = default;
};
struct Reject {
  std::string reason;
  bool operator==(const Reject&) const = default;
};
// An order to open one data connection.
struct Open {
  std::string uuid;
  std::string proxy;
  std::string visitor;
  std::string local;  // "host:port"; empty when absent
  std::string mode;   // "" (TCP), "udp", "h1", "h2"
  int64_t route = 0;  // 0 binds no rule
  bool operator==(const Open&) const = default;
};
struct Routes {
  std::vector<HttpRule> http;
  bool operator==(const Routes&) const = default;
};
struct Update {
  bool operator==(const Update&) const = default;
};

using ServerMsg = std::variant<HelloOk, Reject, Open, Routes, Update, Ping, Pong>;

// Reads one line (with or without its line feed; surrounding whitespace is
// allowed). The error text is the reader's: with " at line L column C" for
// faults of the JSON text and of the tag, without a position for faults of
// the fields.
base::Result<ServerMsg> parse_server_msg(std::string_view line);

// The one-line diagnostic text: `Ping { ts: 5 }`, `Update`,
// `Reject { reason: "x" }`, ...
std::string debug_text(const ServerMsg& msg);
// `None`, or `Some(<debug_text>)`.
std::string debug_text(const std::optional<ServerMsg>& msg);
std::string debug_text(const HttpRule& rule);
std::string debug_text(const ProxyResult& result);

}  // namespace pemvo::tunnel
