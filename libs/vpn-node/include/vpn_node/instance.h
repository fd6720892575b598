// One `vpn up` per key file: the node's local channel is a socket file named
// after the key file in a folder only the node's account may write, and the
// node claims it (without listening) right after loading its keys, before
// any login. A second node with the same key file then fails at once
// instead of registering beside the first, and no other account can take
// the name first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/env.h"
#include "platform/local_channel.h"

namespace pemvo::vpn_node {

using platform::Env;

// The run-time folder of the system account's services, which its nodes
// share: $ProgramData/pemvo/run when ProgramData is set (tests), else
// /run/pemvo.
std::filesystem::path service_run_dir(const Env& env);

// Where `vpn up` keeps its local channels, a folder only its account may
// write: service_run_dir for the system account, else
// $XDG_RUNTIME_DIR/pemvo; none when XDG_RUNTIME_DIR is unset, empty or
// relative.
std::optional<std::filesystem::path> vpn_channel_dir(const Env& env);

// "pemvo-agent-vpn-" and the FNV-1a 64 hash of the key-file path as given
// (bytes that are not UTF-8 hashed as U+FFFD), in lower-case hex without
// leading zeros.
std::string vpn_channel_name(const std::filesystem::path& key_file);

// The channel's socket: vpn_channel_name in vpn_channel_dir. Without such a
// folder (no XDG_RUNTIME_DIR for an account other than root) an error.
base::Result<std::filesystem::path> vpn_channel_path(const std::filesystem::path& key_file,
                                                     const Env& env = Env::process());

// Claims the channel's socket. Failure: "這台好像已經有一個 `vpn up` 在跑（{system error}）".
base::Result<platform::LocalChannelClaim> claim_vpn_channel(const std::filesystem::path& key_file,
                                                            const Env& env = Env::process());

}  // namespace pemvo::vpn_node
