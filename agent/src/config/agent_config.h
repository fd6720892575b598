// agent.toml: the tunnel agent's configuration record, its defaults, the text
// we write for it and the strict reader.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "update/task.h"

namespace pemvo::tunnel {
// Run-time state that the reverse tunnel shares with its sessions; defined by
// the tunnel library. Reading and writing agent.toml leave it absent.
struct TunnelShared;
}  // namespace pemvo::tunnel

namespace pemvo::agent {

using UpdateSignal = update::UpdateSignal;

struct AgentConfig {
  std::string server;
  std::string token;
  std::string name;
  std::string sni;
  bool insecure = false;
  std::string relay_host;
  std::vector<std::string> allow_targets;
  bool auto_update = true;

  // Run-time members, never read from nor written to the file.
  std::shared_ptr<UpdateSignal> update_signal;
  std::shared_ptr<tunnel::TunnelShared> tunnel_shared;
};

// Placeholder control server written when none is given.
inline constexpr std::string_view kDefaultServer = "tunnel.example.com:443";

inline constexpr std::string_view kInitHeader =
    "# pemvo-agent 設定。要發布哪些主機名／埠、轉到這台的哪個服務，請到 dashboard「反向代理」設定。\n"
    "# allow_targets：本機最後一道保險，只允許伺服器要求連這些目標（例 [\"127.0.0.1:*\"]）；空＝不限制。\n";
inline constexpr std::string_view kServiceHeader =
    "# pemvo-agent 服務設定（由 `pemvo-agent service install` 產生）。\n"
    "# 要發布哪些主機名／埠請到 dashboard「反向代理」設定；改這個檔案後要重啟服務。\n";

// The defaults with `name` set to the given device name and a fresh update
// signal.
AgentConfig agent_config_default_named(std::string name);
// The defaults with `name` = host_name().
AgentConfig agent_config_default();

// The record as agent.toml text: eight `key = value` lines in file order.
base::Result<std::string> agent_config_to_toml(const AgentConfig& config);

// Strict reader: unknown keys and wrong types fail; absent keys take the
// defaults (`default_name` for `name`).
base::Result<AgentConfig> parse_agent_config(std::string_view text, std::string default_name);
base::Result<AgentConfig> parse_agent_config(std::string_view text);

// Reads the file ("讀取 {path}"), refuses retired [[proxy]] tables, then
// parses ("解析 {path}").
base::Result<AgentConfig> load_agent_config(const std::filesystem::path& path);
base::Result<AgentConfig> load_agent_config(const std::filesystem::path& path,
                                            std::string default_name);

// Reads a whole file as UTF-8 text; the error is the system's message, or
// "stream did not contain valid UTF-8".
base::Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace pemvo::agent
