// One `vpn up` per key file: the node's local channel is an abstract socket
// named after the key file, and the node binds it (without listening) right
// after loading its keys, before any login. A second node with the same key
// file then fails at once instead of registering beside the first.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "platform/abstract_socket.h"

namespace pemvo::agent {

// "pemvo-agent-vpn-" and the FNV-1a 64 hash of the key-file path as given
// (bytes that are not UTF-8 hashed as U+FFFD), in lower-case hex without
// leading zeros.
std::string vpn_channel_name(const std::filesystem::path& key_file);

// Binds the channel's name. Failure: "這台好像已經有一個 `vpn up` 在跑（{system error}）".
base::Result<platform::BoundAbstractSocket> claim_vpn_channel(const std::filesystem::path& key_file);

}  // namespace pemvo::agent
