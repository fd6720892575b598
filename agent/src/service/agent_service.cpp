// The tunnel-agent service `pemvo-agent`: install, uninstall, status, and
// the service's own run.
#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "config/paths.h"
#include "platform/process_image.h"
#include "platform/protect_folder.h"
#include "platform/service_manager.h"
#include "service/service_files.h"
#include "services.h"
#include "tunnel/tunnel_runner.h"

namespace pemvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kServiceName = "pemvo-agent";
constexpr const char* kPlatformTarget = "pemvo_agent::service::platform";

std::string manager_unreachable(const base::Error& e) {
  return "開不了服務管理員（" + e.message() + "）：請用「以系統管理員身分執行」的 PowerShell";
}

platform::ServiceDefinition agent_service_definition(const fs::path& binary) {
  platform::ServiceDefinition d;
  d.name = kServiceName;
  d.display_name = "pemvo agent";
  d.description = "pemvo 反向代理 agent：把這台電腦的服務發布到 pemvo 伺服器（規則在 dashboard 管）";
  d.executable = binary;
  d.arguments = {"service", "run"};
  return d;
}

}  // namespace

// The order matters: the input checks come first, so a missing token or bad address changes
// nothing. Then the old service is stopped, the executable and the configuration are put in place,
// and the service is registered last, when all that it needs to start exists.
base::Status service_install(const AgentConfig& config, const Env& env, std::ostream& out) {
  if (config.token.empty()) return base::Error(std::string(kTokenRequired));
  // Only a colon is looked for: "tunnel.example.com" is refused and "tunnel.example.com:443"
  // passes. The port is not parsed here.
  if (config.server.find(':') == std::string::npos) {
    return base::Error("伺服器要寫成 host:port（例 tunnel.example.com:443）");
  }
  auto manager = platform::system_service_manager(env);
  // A running service releases the installed executable first.
  (void)manager->stop(kServiceName);

  auto running = platform::current_executable();
  if (!running.ok()) return std::move(running).error().context("找不到自己的執行檔");
  // The service is registered with this path, not with the file the user happened to run, which
  // may later be moved or deleted.
  const fs::path destination = agent_service_binary(env);
  PEMVO_CHECK(install_executable(*running, destination));

  const fs::path config_path = service_config_path(env);
  const fs::path folder = config_path.parent_path();
  if (auto made = base::create_private_dir(folder); !made.ok()) {
    return write_failure(folder, made.error().code());
  }
  // The folder is closed to others before the token is written into it.
  if (auto protected_ = platform::protect_folder(folder); !protected_.ok()) {
    return std::move(protected_).error().context("icacls 設定 " + folder.string() + " 的權限失敗");
  }
  PEMVO_TRY(std::string toml, agent_config_to_toml(config));
  // Mode 0600 leaves the file, which holds the token, readable by its owner alone.
  if (auto written = base::write_file_atomic(config_path, std::string(kServiceHeader) + toml, 0600);
      !written.ok()) {
    return write_failure(config_path, written.error().code());
  }

  PEMVO_CHECK(manager->install(agent_service_definition(destination)));
  out << "已安裝並啟動 " << kServiceName << "\n"
      << "  執行檔：" << destination.string() << "\n"
      << "  設定檔：" << config_path.string() << "\n"
      << "  看日誌：" << agent_log_path(env).string() << "（或「服務」管理員裡的 pemvo-agent）\n"
      << "接著到 dashboard「反向代理」看這台是否上線，並新增要發布的服務。\n";
  out.flush();
  return base::ok_status();
}

base::Status service_uninstall(bool purge, const Env& env, std::ostream& out) {
  auto manager = platform::system_service_manager(env);
  if (auto removed = manager->remove(kServiceName); !removed.ok()) {
    // One message covers both likely causes; the manager's own text in brackets tells them apart.
    return base::Error("沒有安裝過或沒有權限（" + removed.error().message() + "）");
  }
  // Reached only once the service is removed, so a failed removal leaves the configuration for the
  // service that still exists.
  if (purge) {
    const fs::path config_path = service_config_path(env);
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link is found too, and remove deletes
    // the link and not its target.
    if (fs::exists(fs::symlink_status(config_path, ec))) {
      // remove returns false without an error when the file vanished in the meantime; that counts
      // as deleted.
      if (!fs::remove(config_path, ec) && ec) return write_failure(config_path, ec);
      out << "已刪除設定檔 " << config_path.string() << "\n";
    }
  }
  out << "已移除服務 " << kServiceName << (purge ? "" : "（設定檔保留；要一起刪加 --purge）") << "\n";
  out.flush();
  return base::ok_status();
}

base::Status service_status(const Env& env, std::ostream& out) {
  auto manager = platform::system_service_manager(env);
  auto state = manager->state(kServiceName);
  if (!state.ok()) return base::Error(manager_unreachable(state.error()));
  // There are two levels: a failed Result means the manager could not be asked, while an empty
  // optional inside a good one means the service is not installed.
  if (!*state) {
    out << "服務沒有安裝\n";
  } else {
    out << "服務狀態：" << platform::service_state_name(**state) << "\n";
  }
  out.flush();
  return base::ok_status();
}

base::Status run_agent_service(const Env& env) {
  return platform::serve_as_service([&env](const base::CancelToken& stop) -> base::Status {
    base::Status result;
    // Loaded inside the callback, so a broken configuration is logged and returned the same way as
    // a tunnel that failed.
    auto config = load_agent_config(service_config_path(env));
    if (!config.ok()) {
      result = std::move(config).error();
    } else {
      result = run_tunnel(std::move(config).value(), stop, true);
    }
    if (!result.ok()) PEMVO_ERROR(kPlatformTarget, "agent 結束", {"error", result.error()});
    return result;
  });
}

}  // namespace pemvo::agent
