// The `vpn` commands: what the dispatch hands to the VPN node and how it
// reads the node's answers.
#pragma once

#include <optional>

#include "cli/cli.h"
#include "config/env.h"
#include "vpn_node/config.h"

namespace pemvo::agent {

// What `vpn up` (and the one-shot status run of `vpn status`) hand to the node.
using VpnUpArgs = vpn_node::NodeConfig;

// --state, else the default key file.
Path vpn_key_file(const std::optional<Path>& state, const Env& env);

VpnUpArgs vpn_up_args(const cmd::VpnUp& up, const Env& env);
// The one-shot status run used when no node answers `vpn status`.
VpnUpArgs vpn_status_fallback_args(const cmd::VpnStatus& status, const Env& env);

// The exit status for a non-zero status that the node reported for `vpn
// ping`: the status itself when 1..255, else 1 (an exit status is one byte
// on most systems, so 256 would otherwise read as success).
int ping_exit_status(int node_status);

}  // namespace pemvo::agent
