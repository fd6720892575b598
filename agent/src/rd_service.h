// Handlers of the `rd service` commands (the remote-desktop Windows service
// and its per-session worker).
#pragma once

#include "base/result.h"
#include "cli.h"
#include "command_context.h"

namespace pemvo::agent {

// Assembles the service configuration (state default rd_identity_path,
// hostname default host_name) and installs the service.
base::Status rd_service_install(cmd::RdServiceInstall args, CommandContext& ctx);
base::Status rd_service_uninstall(cmd::RdServiceUninstall args, CommandContext& ctx);
base::Status rd_service_status(cmd::RdServiceStatus args, CommandContext& ctx);
base::Status rd_service_run(cmd::RdServiceRun args, CommandContext& ctx);
base::Status rd_service_worker(cmd::RdServiceWorker args, CommandContext& ctx);

}  // namespace pemvo::agent
