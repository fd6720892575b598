/*
 * Turns parsed `service` command arguments into calls on the tunnel-agent service functions.
 * Install first builds a configuration from its arguments, while uninstall passes on just the
 * purge flag. Status prints the configuration path before asking for the service's state, and run
 * checks how the process was started before it enters the service main.
 */
#include "service/service.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "config/paths.h"
#include "platform/service_manager.h"
#include "rd_core/crypto.h"
#include "services.h"

namespace pemvo::agent {

AgentConfig service_install_config(const cmd::ServiceInstall& args, const Env& env) {
  // The host name is looked up only when no name was given.
  AgentConfig config = agent_config_default_named(args.name ? *args.name : host_name(env));
  config.server = std::string(rd_core::trim_unicode_space(args.server));
  config.token = std::string(rd_core::trim_unicode_space(args.token));
  config.allow_targets = args.allow;
  config.insecure = args.insecure;
  return config;
}

base::Status service_install(cmd::ServiceInstall args, CommandContext& ctx) {
  // Three arguments select the overload taking an AgentConfig, so this does not call itself.
  return service_install(service_install_config(args, ctx.env), ctx.env, ctx.out);
}

base::Status service_uninstall(cmd::ServiceUninstall args, CommandContext& ctx) {
  return service_uninstall(args.purge, ctx.env, ctx.out);
}

base::Status service_status_command(cmd::ServiceStatus, CommandContext& ctx) {
  const Path config = service_config_path(ctx.env);
  // Any failure to read the file's information counts as missing.
  std::error_code ec;
  const auto st = std::filesystem::status(config, ec);
  const bool exists = !ec && st.type() != std::filesystem::file_type::not_found;
  ctx.out << "設定檔：" << config.string() << (exists ? "" : "（不存在）") << "\n";
  ctx.out.flush();
  return service_status(ctx.env, ctx.out);
}

base::Status service_run(cmd::ServiceRun, CommandContext& ctx) {
  // A failed check carries the reason, which goes into the message shown to someone running this
  // by hand.
  if (auto st = platform::started_by_service_manager(ctx.env); !st.ok()) {
    return base::Error("這個指令只給 Windows 服務管理員用（" + st.error().message() +
                       "）；手動執行請用 `tunnel run`");
  }
  return run_agent_service(ctx.env);
}

}  // namespace pemvo::agent
