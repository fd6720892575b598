// `rd up`: the remote-desktop host in the console.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "rd_host/host_config.h"
#include "rd_host/identity.h"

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

// Starts the host with this machine's screen, input, sound, clipboard and
// approval box, hands its identity to `on_started`, and serves until `token`
// is cancelled (`rd up` and the remote-desktop service's worker).
base::Task<base::Status> start_rd_host(rd_host::HostConfig config, base::CancelToken token,
                                       std::function<void(const rd_host::Identity&)> on_started);

// The `rd up` runner: takes over Ctrl-C first (it cancels `token`), checks
// the settings, starts the host (identity loaded or created, the local
// approval box, the screen of $DISPLAY), prints its ID and password to
// `out`, and serves until the token is cancelled.
base::Task<base::Status> run_rd_up(std::string server, std::string key, std::filesystem::path state,
                                   std::string hostname, std::ostream& out, base::CancelToken token);

}  // namespace pemvo::agent
