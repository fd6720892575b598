/*
 * Takes a node from its settings to a working session with the control server. load_node_identity
 * supplies the server and keys; control_login then connects, registers, waits for approval if
 * needed, opens the map stream and reads its first message, over one client and in that order.
 * Each network step is raced against a cancel token through unless_cancelled. Success,
 * cancellation and failure come back as a login, an empty optional and an error.
 */
#include "vpn_node/login.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/cancel_async.h"

namespace pemvo::vpn_node {

namespace {

// `op`'s value, or nullopt when `token` is cancelled first (`op` is then
// cancelled and awaited).
template <class T>
base::Task<std::optional<T>> unless_cancelled(base::Task<T> op, base::CancelToken token) {
  base::Task<void> cancelled = base::wait_cancelled(std::move(token));
  // Index 0 is `op`. An error inside `op` is still a value here, so callers check first for
  // cancellation and then for failure.
  auto raced = co_await base::select(std::move(op), std::move(cancelled));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace

// The adapter option excludes the other two, which may be combined with each other.
base::Status check_vpn_options(const NodeConfig& args) {
  if (args.adapter_name && (args.socks5 || args.allow_incoming)) {
    return base::Error("--tun 與 --socks5／--allow-incoming 請擇一使用");
  }
  return {};
}

base::Result<NodeIdentity> load_node_identity(const NodeConfig& args) {
  // Parsed before the keys are touched, so a bad address does not leave a new key file behind.
  base::Result<control::ControlServer> server = parse_server_url(args.server);
  if (!server.ok()) return std::move(server).error();
  // A status query must not enrol the machine. load_or_create_keys would create a missing file, so
  // its presence is checked first; a stat failure of another kind gives the same message.
  if (args.status_only) {
    struct stat st {};
    if (::stat(args.key_file.c_str(), &st) != 0) {
      return base::Error(fmt::format("這台還沒加入 VPN（找不到 {}）：先執行 `pemvo-agent vpn up`",
                                     args.key_file.string()));
    }
  }
  base::Result<NodeKeys> keys = load_or_create_keys(args.key_file);
  if (!keys.ok()) return std::move(keys).error();
  return NodeIdentity{std::move(*server), std::move(*keys)};
}

// Derives the port from the public key, so it stays the same across restarts with the same key
// file. First bytes 0x12 and 0x34 give n = 4660 and port 37428. The modulo keeps the result
// between 32768 and 60767.
std::optional<std::uint16_t> peerapi_port(const NodeConfig& args, const NodeKeys& keys) {
  if (!args.filedrop_dir) return std::nullopt;
  const Key32 pub = node_public_key(keys);
  const unsigned n = (unsigned{pub[0]} << 8) | pub[1];
  return static_cast<std::uint16_t>(32768 + n % 28000);
}

control::Hostinfo build_hostinfo(const std::string& hostname, std::optional<std::uint16_t> peerapi) {
  control::Hostinfo info;
  info.ipn_version = "pemvo-agent-0.1.0";
  info.os = "windows";
  info.hostname = hostname;
  // One port is announced for both address families under "Services", the entry peer_peerapi_port
  // looks for. With file receiving off it is absent, and peers running this code then refuse to
  // send.
  if (peerapi) {
    info.extra["Services"] = control::services_value({{"peerapi4", *peerapi}, {"peerapi6", *peerapi}});
  }
  return info;
}

control::MapPollRequest initial_map_request(const NodeKeys& keys, const NodeConfig& args) {
  control::MapPollRequest req;
  req.version = kCapabilityVersion;
  req.compress = "zstd";
  req.keep_alive = true;
  req.node_key.bytes = node_public_key(keys);
  req.disco_key.bytes = disco_public_key(keys);
  req.hostinfo = build_hostinfo(args.hostname, peerapi_port(args, keys));
  // A status query asks for a single answer; a running node keeps the stream open for updates.
  req.stream = !args.status_only;
  return req;
}

// Returns whether the caller should wait for approval. The output is flushed on both paths,
// because the URL must be visible before a wait of unknown length or an exit.
bool approval_prompt(bool status_only, const std::string& auth_url, std::ostream& out) {
  out << "這台還沒被核准。請管理者打開這個網址按「核准」（或到 dashboard「VPN → 等待核准」）：\n  " << auth_url
      << "\n";
  if (status_only) {
    out.flush();
    return false;
  }
  out << "等待核准中…\n";
  out.flush();
  return true;
}

// Callers must tell an empty optional, meaning cancelled, from an error. `out` is a reference and
// has to outlive the coroutine, which may stay suspended for as long as an approval takes.
base::Task<base::Result<std::optional<NodeLogin>>> control_login(control::ControlServer server, NodeKeys keys,
                                                                 NodeConfig args, control::MapPollRequest map_request,
                                                                 LoginKind kind, std::ostream& out,
                                                                 base::CancelToken token, VpnTiming timing) {
  using Out = base::Result<std::optional<NodeLogin>>;
  auto connecting = control::control_connect(server, keys.machine, args.insecure, timing.control);
  auto connected = co_await unless_cancelled(std::move(connecting), token);
  if (!connected) co_return Out(std::nullopt);
  if (!connected->ok()) co_return std::move(*connected).error();
  // The connection moves into `login` at once, so the register, follow-up and map calls use the
  // same client that is finally handed to the caller.
  NodeLogin login{std::move(**connected), std::move(map_request), {}, {}};

  control::RegisterNodeRequest reg;
  reg.version = kCapabilityVersion;
  reg.node_key.bytes = node_public_key(keys);
  // An empty auth key is treated like none, and the request then carries no auth member.
  if (args.auth_key && !args.auth_key->empty()) reg.auth = control::RegisterAuth{{}, {}, *args.auth_key};
  auto registering = control::control_register(login.client, reg);
  auto registered = co_await unless_cancelled(std::move(registering), token);
  if (!registered) co_return Out(std::nullopt);
  if (!registered->ok()) co_return std::move(*registered).error();
  control::RegisterResponse answer = std::move(**registered);

  // A refusal is reported before the authorization flag is looked at, so the server's own reason
  // wins over the general "not approved" text.
  if (!answer.error.empty()) co_return base::Error(fmt::format("伺服器拒絕：{}", answer.error));
  if (!answer.machine_authorized) {
    // Without a URL there is nothing to show the user and nothing to follow up, so waiting would
    // be pointless.
    if (answer.auth_url.empty()) co_return base::Error("還沒被核准加入");
    if (kind == LoginKind::reconnect) {
      // The running node does not wait: the map loop tries again later.
      out << fmt::format("這台需要重新核准（金鑰到期或被刪除）：\n  {}\n", answer.auth_url);
      out.flush();
      co_return base::Error("這台還沒加入 VPN（先執行 `pemvo-agent vpn up`）");
    }
    if (!approval_prompt(args.status_only, answer.auth_url, out)) {
      co_return base::Error("這台還沒加入 VPN（先執行 `pemvo-agent vpn up`）");
    }
    // One follow-up, open until the server answers: no polling, no timer.
    reg.auth.reset();
    // The approval URL goes back to the server as the follow-up reference, in the same request
    // with the auth key removed.
    reg.followup = answer.auth_url;
    auto following = control::control_register(login.client, reg);
    auto followed = co_await unless_cancelled(std::move(following), token);
    if (!followed) co_return Out(std::nullopt);
    if (!followed->ok()) co_return std::move(*followed).error();
    answer = std::move(**followed);
    if (!answer.machine_authorized) {
      co_return base::Error(
          fmt::format("還沒被核准加入{}", answer.error.empty() ? std::string() : "：" + answer.error));
    }
  }
  // Only a first start announces the account; reconnects stay silent.
  if (kind == LoginKind::start && !answer.login.login_name.empty()) {
    out << fmt::format("已加入（{}）\n", answer.login.login_name);
    out.flush();
  }

  auto mapping = control::control_map(login.client, login.map_request);
  auto mapped = co_await unless_cancelled(std::move(mapping), token);
  if (!mapped) co_return Out(std::nullopt);
  if (!mapped->ok()) co_return std::move(*mapped).error();
  // Kept in the result: only the first message is read here, and later updates come from the same
  // stream.
  login.stream = std::move(**mapped);

  auto reading = control::read_map_message(login.stream);
  auto first = co_await unless_cancelled(std::move(reading), token);
  if (!first) co_return Out(std::nullopt);
  if (!first->ok()) co_return std::move(*first).error();
  // The three layers are cancellation, read failure and end of stream. An empty innermost value
  // means no map arrived, and without one the login is not usable.
  if (!**first) co_return base::Error("伺服器沒有回 netmap");
  login.netmap = std::move(***first);
  co_return Out(std::move(login));
}

base::Task<base::Result<std::optional<NodeLogin>>> node_login(control::ControlServer server, NodeKeys keys,
                                                              NodeConfig args, std::ostream& out,
                                                              base::CancelToken token, VpnTiming timing) {
  // Built before the call below moves `keys` and `args` away, since it reads both.
  control::MapPollRequest request = initial_map_request(keys, args);
  co_return co_await control_login(std::move(server), std::move(keys), std::move(args), std::move(request),
                                   LoginKind::start, out, std::move(token), std::move(timing));
}

}  // namespace pemvo::vpn_node
