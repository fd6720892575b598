// The remote-desktop service `pemvo-rd`: install, uninstall, status, the
// supervisor (`rd service run`) and the per-session worker.
#include <unistd.h>

#include <fmt/format.h>

#include <ostream>
#include <system_error>

#include "base/fs.h"
#include "base/log.h"
#include "cli/run_time.h"
#include "config/paths.h"
#include "platform/input_injector.h"
#include "platform/process_image.h"
#include "platform/protect_folder.h"
#include "platform/service_manager.h"
#include "platform/session_worker.h"
#include "platform/stop_event.h"
#include "rd/rd_supervisor.h"
#include "rd/rd_up.h"
#include "rd_core/crypto.h"
#include "rd_host/identity.h"
#include "service/service_files.h"
#include "services.h"

namespace pemvo::agent {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRdServiceName = "pemvo-rd";
constexpr const char* kRdPlatformTarget = "pemvo_agent::rd_service::platform";

base::Error manager_error(base::Error e) { return std::move(e).context("請以系統管理員開啟 PowerShell"); }

// Stops the service when it is installed and running, and checks that it
// did stop.
base::Status rd_service_stop_wait(platform::ServiceManager& manager) {
  auto state = manager.state(kRdServiceName);
  if (!state.ok()) return manager_error(std::move(state).error());
  // A service that is absent or already stopped counts as success, so a first install passes.
  if (!*state || **state == platform::ServiceState::Stopped) return base::ok_status();
  PEMVO_CHECK(manager.stop(kRdServiceName));
  auto after = manager.state(kRdServiceName);
  if (!after.ok()) return manager_error(std::move(after).error());
  // A good result from stop is not taken as proof: the state is read again, and anything but
  // absent or Stopped is refused, so the callers do not go on to replace or remove a service still
  // in use.
  if (*after && **after != platform::ServiceState::Stopped) return base::Error("服務還沒停止，請稍後重試");
  return base::ok_status();
}

// The identity file must lie directly in the configuration folder.
base::Result<fs::path> resolve_identity_path(const fs::path& state, const fs::path& folder) {
  // A bare file name has no parent, so the folder stands in: "id.toml" is taken as folder/id.toml
  // and not looked up in the working directory.
  fs::path base = state.has_parent_path() ? state.parent_path() : folder;
  std::error_code ec;
  fs::path canonical_base = fs::canonical(base, ec);
  // If the parent cannot be resolved, for instance because it does not exist, only the file name
  // of `state` is kept and placed in the folder.
  if (ec) canonical_base = folder;
  if (!state.has_filename()) return base::Error("身分檔路徑無效");
  const fs::path resolved = canonical_base / state.filename();
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return base::Error::from_code(ec);
  // Both sides have their links resolved before they are compared. With the folder /etc/x, the
  // state /etc/x/id.toml passes, while /etc/x/sub/id.toml is refused when sub exists, since the
  // file must lie directly in the folder.
  if (resolved.parent_path() != canonical_folder) {
    return base::Error("服務身分檔必須放在 " + folder.string() + " 內");
  }
  return resolved;
}

platform::ServiceDefinition rd_service_definition(const fs::path& binary) {
  platform::ServiceDefinition d;
  d.name = kRdServiceName;
  d.display_name = "pemvo 遠端桌面";
  d.executable = binary;
  d.arguments = {"rd", "service", "run"};
  // supervise ends its worker itself, through the stop event and a grace period, so the main
  // process is the one declared to stop the children.
  d.main_process_stops_children = true;
  return d;
}

}  // namespace

// Works in an order that later steps rely on: check the input, stop the old service, refuse links,
// close the folder, settle the identity, write the configuration, close the folder again, then
// copy the executable and register the service.
base::Status rd_service_install(const Config& config, const Env& env, std::ostream& out) {
  if (!id_server_key_valid(config.key)) return base::Error("ID 伺服器的 Key 無效");
  // Trimming is for this test only; the server is stored as it was given.
  if (rd_core::trim_unicode_space(config.server).empty()) return base::Error("需要 ID 伺服器位址");
  auto manager = platform::system_service_manager(env);
  PEMVO_CHECK(rd_service_stop_wait(*manager));

  const fs::path config_path = rd_service_config_path(env);
  const fs::path folder = config_path.parent_path();
  if (folder.empty()) return base::Error("設定目錄不存在");
  PEMVO_CHECK(base::create_private_dir(folder));
  // Done before the folder's permissions change and before anything is written, so those steps do
  // not act on some other place through a link.
  for (const fs::path& p : {folder, config_path, config.state}) {
    if (platform::is_link(p)) return base::Error("服務設定不接受 junction／symlink：" + p.string());
  }
  if (auto protected_ = platform::protect_folder(folder); !protected_.ok()) {
    return std::move(protected_).error().context("保護被控端設定目錄失敗");
  }
  PEMVO_TRY(fs::path identity_path, resolve_identity_path(config.state, folder));
  // Needed before the configuration is written: the approval mode is checked next, and the ID is
  // printed at the end.
  PEMVO_TRY(rd_host::Identity identity, rd_host::load_identity(identity_path));
  // Click approval needs somebody at the screen to accept, which a service cannot count on.
  // Returning here leaves the service configuration unwritten.
  if (rd_host::parse_approve_mode(identity.approve) == rd_host::ApproveMode::Click) {
    return base::Error("服務模式需要密碼登入；先執行 rd approve password");
  }
  Config written = config;
  // The resolved path is absolute, so the worker that later reads this file finds the identity
  // whatever its working directory is.
  written.state = identity_path;
  PEMVO_TRY(std::string toml, rd_service_config_to_toml(written));
  PEMVO_CHECK(base::write_file_atomic(config_path, toml, 0600));
  // The identity file may have been made just now: the folder's files all
  // go to the system account.
  if (auto owned = platform::protect_folder(folder); !owned.ok()) {
    return std::move(owned).error().context("設定服務資料的擁有者失敗");
  }

  auto running = platform::current_executable();
  if (!running.ok()) return std::move(running).error();
  const fs::path destination = rd_service_binary(env);
  // The service was stopped above, so the installed executable is no longer held by it when it is
  // replaced.
  PEMVO_CHECK(install_executable(*running, destination));
  PEMVO_CHECK(manager->install(rd_service_definition(destination)));
  out << fmt::format("已安裝 {}，ID {}。密碼請用 rd id 查看；教學見管理網頁「下載與教學」。\n", kRdServiceName, identity.id);
  out.flush();
  return base::ok_status();
}

base::Status rd_service_uninstall(bool purge, const Env& env, std::ostream& out) {
  auto manager = platform::system_service_manager(env);
  PEMVO_CHECK(rd_service_stop_wait(*manager));
  PEMVO_CHECK(manager->remove(kRdServiceName));
  if (purge) {
    const fs::path config_path = rd_service_config_path(env);
    std::error_code ec;
    // An error is returned only if something is at the path, remove did not delete it, and ec says
    // why. A missing file, or one that vanishes in between, is fine.
    if (fs::exists(fs::symlink_status(config_path, ec)) && !fs::remove(config_path, ec) && ec) {
      return base::Error::from_code(ec);
    }
  }
  out << "已移除 " << kRdServiceName << "（身分檔保留）\n";
  out.flush();
  return base::ok_status();
}

base::Status rd_service_status(const Env& env, std::ostream& out) {
  auto manager = platform::system_service_manager(env);
  auto state = manager->state(kRdServiceName);
  if (!state.ok()) return manager_error(std::move(state).error());
  // As in the tunnel service's status, an empty optional means not installed, while a manager that
  // cannot be asked has already returned an error.
  if (!*state) {
    out << kRdServiceName << " 尚未安裝\n";
  } else {
    out << kRdServiceName << ": " << platform::service_state_name(**state) << "\n";
  }
  out.flush();
  return base::ok_status();
}

base::Status rd_service_run(const Env& env) {
  // Refuses a start by hand before any session source or worker is set up.
  if (auto st = platform::started_by_service_manager(env); !st.ok()) {
    return std::move(st).error().context("此指令由 Windows 服務管理員執行");
  }
  auto executable = platform::current_executable();
  if (!executable.ok()) return std::move(executable).error();
  // Tests name a file that stands for the console's session.
  auto session_file = env.get_non_empty("PEMVO_SESSION_FILE");
  std::unique_ptr<platform::SessionSource> sessions =
      session_file ? platform::file_session_source(*session_file) : platform::login_session_source();
  const fs::path run_dir = service_run_dir(env);
  const WorkerLauncher launch = agent_worker_launcher(*executable);
  // The callback borrows the session source, launcher and run directory from this frame. It
  // returns once `stop` is cancelled and supervise has ended its worker.
  base::Status result = platform::serve_as_service([&](const base::CancelToken& stop) {
    // Default timing: a pass each second, and five seconds for a worker to end before it is
    // killed.
    supervise(stop, *sessions, launch, run_dir, SupervisorTiming{});
    return base::ok_status();
  });
  if (!result.ok()) PEMVO_ERROR(kRdPlatformTarget, "遠端桌面服務結束", {"error", result.error()});
  return result;
}

base::Status rd_service_worker(const std::string& stop_event, const Env& env) {
  base::CancelToken token;
  // Tested before the event is opened or the configuration is read, so a caller without effective
  // user id 0 gets no further.
  if (::geteuid() != 0) return base::Error("worker 只允許 SYSTEM 服務啟動");
  // Opened before the configuration and runtime are set up, so a stop asked for during the start
  // already has a watcher. The watch is a local that must live until block_on returns, because it
  // links the supervisor's event to the token.
  auto watch = platform::StopEventWatch::open(service_run_dir(env), stop_event, token);
  if (!watch.ok()) return std::move(watch).error().context("無法開啟服務停止事件");
  platform::allow_secure_attention(true);
  PEMVO_TRY(std::string text, read_utf8_file(rd_service_config_path(env)));
  PEMVO_TRY(Config config, parse_rd_service_config(text));
  // The state path is the one install resolved and wrote, so the worker uses the identity that was
  // checked there.
  rd_host::HostConfig host{config.server, config.key, config.state, config.hostname};
  PEMVO_TRY(auto runtime, build_runtime(kMultiThreaded));
  std::function<void(const rd_host::Identity&)> started = [](const rd_host::Identity& identity) {
    PEMVO_INFO("pemvo_agent::rd_service", "系統服務被控端啟動", {"id", identity.id});
  };
  // Setting the stop event cancels the token, which lets run_host finish and block_on return. This
  // has to happen within the supervisor's grace, or the process is killed.
  return runtime->block_on(start_rd_host(std::move(host), token, std::move(started)));
}

}  // namespace pemvo::agent
