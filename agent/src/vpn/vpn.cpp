/*
 * Translates the vpn commands' options into the node's configuration, filling absent ones from the
 * environment or fixed defaults.
 */
#include "vpn/vpn.h"

#include "config/paths.h"

namespace pemvo::agent {

Path vpn_key_file(const std::optional<Path>& state, const Env& env) {
  return state ? *state : vpn_keys_path(env);
}

VpnUpArgs vpn_up_args(const cmd::VpnUp& up, const Env& env) {
  VpnUpArgs a;
  a.server = up.server;
  a.hostname = up.hostname ? *up.hostname : host_name(env);
  a.key_file = vpn_key_file(up.state, env);
  if (!up.no_filedrop) {
    // Needs key_file set first: the folder sits beside it, so /a/keys gives /a/filedrop.
    a.filedrop_dir = up.filedrop_dir ? *up.filedrop_dir : Path(a.key_file).replace_filename("filedrop");
  }
  // A tun_name without tun has no effect.
  if (up.tun) a.adapter_name = up.tun_name ? *up.tun_name : std::string("pemvo");
  a.auth_key = up.auth_key;
  a.socks5 = up.socks5;
  a.accept_routes = up.accept_routes;
  a.insecure = up.insecure;
  a.allow_incoming = up.allow_incoming;
  a.status_only = false;
  return a;
}

VpnUpArgs vpn_status_fallback_args(const cmd::VpnStatus& status, const Env& env) {
  VpnUpArgs a;
  a.server = status.server;
  a.hostname = host_name(env);
  a.key_file = vpn_key_file(status.state, env);
  a.insecure = status.insecure;
  a.status_only = true;
  return a;
}

int ping_exit_status(int node_status) {
  // Zero and negative values also become 1, so the result never reads as success: 3 stays 3, 0 and
  // 256 give 1.
  return node_status >= 1 && node_status <= 255 ? node_status : 1;
}

}  // namespace pemvo::agent
