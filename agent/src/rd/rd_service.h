// The dispatch arms of the `rd service` commands (the remote-desktop service
// and its per-session worker).
#pragma once

#include "base/result.h"
#include "cli/cli.h"
#include "cli/command_context.h"
#include "config/rd_service_config.h"

namespace pemvo::agent {

// Server and key as typed, state default rd_identity_path, hostname default
// host_name.
Config rd_service_install_config(const cmd::RdServiceInstall& args, const Env& env);

base::Status rd_service_install(cmd::RdServiceInstall args, CommandContext& ctx);
base::Status rd_service_uninstall(cmd::RdServiceUninstall args, CommandContext& ctx);
base::Status rd_service_status(cmd::RdServiceStatus args, CommandContext& ctx);
base::Status rd_service_run(cmd::RdServiceRun args, CommandContext& ctx);
base::Status rd_service_worker(cmd::RdServiceWorker args, CommandContext& ctx);

}  // namespace pemvo::agent
