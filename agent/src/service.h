// Handlers of the `service` commands (the tunnel-agent service).
#pragma once

#include "base/result.h"
#include "cli.h"
#include "command_context.h"

namespace pemvo::agent {

// Assembles the configuration (server and token trimmed, --allow list in
// order, insecure flag, other keys default) and installs the service.
base::Status service_install(cmd::ServiceInstall args, CommandContext& ctx);
base::Status service_uninstall(cmd::ServiceUninstall args, CommandContext& ctx);
// Prints "設定檔：{path}" (with "（不存在）" when the file is missing), then the
// state of the service (`service_status`).
base::Status service_status_command(cmd::ServiceStatus args, CommandContext& ctx);
// Prints the state of the `pemvo-agent` service.
base::Status service_status(CommandContext& ctx);
base::Status service_run(cmd::ServiceRun args, CommandContext& ctx);

}  // namespace pemvo::agent
