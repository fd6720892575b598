/*
 * Answers the `service` commands with the result of not_available; only the status command does
 * something first, printing where the configuration file belongs and whether it is there.
 */
#include "service.h"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "paths.h"

namespace pemvo::agent {

base::Status service_install(cmd::ServiceInstall, CommandContext&) {
  return not_available("service install");
}

base::Status service_uninstall(cmd::ServiceUninstall, CommandContext&) {
  return not_available("service uninstall");
}

base::Status service_status_command(cmd::ServiceStatus, CommandContext& ctx) {
  const Path config = service_config_path(ctx.env);
  // Any failure to read the file's information counts as missing.
  std::error_code ec;
  const auto st = std::filesystem::status(config, ec);
  // Anything found at the path counts as existing, a directory included.
  const bool exists = !ec && st.type() != std::filesystem::file_type::not_found;
  ctx.out << "設定檔：" << config.string() << (exists ? "" : "（不存在）") << "\n";
  // Flushed before the state is asked for, so the path line is out even when the call below
  // returns an error.
  ctx.out.flush();
  return service_status(ctx);
}

base::Status service_status(CommandContext&) { return not_available("service status"); }

base::Status service_run(cmd::ServiceRun, CommandContext&) { return not_available("service run"); }

}  // namespace pemvo::agent
