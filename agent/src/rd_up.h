// `rd up`: the remote-desktop host in the console.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rd_host/host_config.h"

namespace pemvo::agent {

inline constexpr std::string_view kBadRdKey =
    "--key 不對：要是 ID 伺服器的公鑰（base64，44 個字；`pemvo-server init` 印出來的那個）";

// The one check of an ID-server key, shared by `rd up` and `rd service
// install`: white space trimmed at both ends, then canonical base64 (padding
// required) of exactly 32 bytes.
bool id_server_key_valid(std::string_view key);

// Checks the key and assembles the host's start values; `server` and `key`
// are handed on exactly as typed. The identity file is not touched.
base::Result<rd_host::HostConfig> rd_up_settings(std::string server, std::string key,
                                                 std::filesystem::path state,
                                                 std::string hostname);

// Starts the host with checked settings (identity loaded or created, the
// local approval box, the screen of $DISPLAY) and serves until Ctrl-C. The
// host runs on one thread: its tasks share no state across threads.
base::Status start_rd_host(const rd_host::HostConfig& config);

}  // namespace pemvo::agent
