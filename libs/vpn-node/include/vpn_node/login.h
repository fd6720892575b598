// `vpn up` from its options to the first network map: the option check, the
// server address and keys, the control login with the approval wait, and the
// kept map request with its stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "control/channel.h"
#include "control/records.h"
#include "control/requests.h"
#include "filedrop/receiver.h"
#include "vpn_node/config.h"
#include "vpn_node/ipc_server.h"
#include "vpn_node/keys.h"

namespace pemvo::vpn_node {

// Every delay of the node, so that tests can shrink them.
struct VpnTiming {
  // Connect, TLS handshake and keep-alive of the control connection; the
  // relay connection uses the same.
  control::ControlTiming control;
  // Back-offs count in these units (one second in earnest): the waits are
  // 1, 2, 4, … units and the logs name the count as seconds.
  std::chrono::milliseconds backoff_unit{1000};
  int map_backoff_cap = 60;
  int derp_backoff_cap = 30;
  std::chrono::milliseconds derp_upgrade{10000};       // "DERP 升級逾時"
  std::chrono::milliseconds derp_key_exchange{10000};  // "DERP 金鑰交換逾時"
  std::chrono::milliseconds engine_tick{250};          // WireGuard timers
  std::chrono::milliseconds heartbeat{1000};           // path heartbeat
  std::chrono::milliseconds stun_answer{800};
  std::chrono::milliseconds discovery_period{60000};
  std::chrono::milliseconds channel_start{50};  // the local channel's first breath
  IpcServerTiming ipc;                          // request line, pings, file dials
  filedrop::FiledropTiming filedrop;            // the PeerAPI's request heads
};

inline constexpr std::int64_t kCapabilityVersion = 148;

// Options that cannot go together: --tun with --socks5 or --allow-incoming.
base::Status check_vpn_options(const NodeConfig& args);

// What start-up needs before it talks to anybody: the server address and
// the keys (created on first use; in status-only mode the key file must
// already exist).
struct NodeIdentity {
  control::ControlServer server;
  NodeKeys keys;
};
base::Result<NodeIdentity> load_node_identity(const NodeConfig& args);

// The port of this node's file-sharing interface: none without a Filedrop
// folder, else 32768 + (the node public key's first two bytes, big-endian,
// mod 28000), the same on every start with the same key file.
std::optional<std::uint16_t> peerapi_port(const NodeConfig& args, const NodeKeys& keys);

// The host information sent to the control server; with a PeerAPI port its
// Services announce it as "peerapi4" and "peerapi6".
control::Hostinfo build_hostinfo(const std::string& hostname, std::optional<std::uint16_t> peerapi);

// The map request kept for the whole run (Stream only for `vpn up`).
control::MapPollRequest initial_map_request(const NodeKeys& keys, const NodeConfig& args);

// Prints the approval text with `auth_url`; in status-only mode nothing
// more and false (no wait), else "等待核准中…" and true.
bool approval_prompt(bool status_only, const std::string& auth_url, std::ostream& out);

// The control connection after login, the kept map request, its stream and
// the first network map.
struct NodeLogin {
  control::ControlClient client;
  control::MapPollRequest map_request;
  control::MapStream stream;
  control::MapResponse netmap;
};

// The two logins to the control server: the start of `vpn up` (and of the
// one-shot status), and the map loop's reconnect.
enum class LoginKind { start, reconnect };

// Connects, registers, judges the answer, sends `map_request` and reads the
// first map. At the start a server that asks for approval gets the approval
// text and the one follow-up wait (none in status-only mode), and a login
// name is printed as "已加入（…）"; on a reconnect the approval address is
// printed as a re-approval text and the login fails without waiting. Every
// wait races `token`: nullopt means the token was cancelled, and whatever
// was built is released.
base::Task<base::Result<std::optional<NodeLogin>>> control_login(control::ControlServer server, NodeKeys keys,
                                                                 NodeConfig args, control::MapPollRequest map_request,
                                                                 LoginKind kind, std::ostream& out,
                                                                 base::CancelToken token, VpnTiming timing);

// The start's login with the initial map request.
base::Task<base::Result<std::optional<NodeLogin>>> node_login(control::ControlServer server, NodeKeys keys,
                                                              NodeConfig args, std::ostream& out,
                                                              base::CancelToken token, VpnTiming timing);

}  // namespace pemvo::vpn_node
