// The dispatch arms of the `service` commands (the tunnel-agent service).
#pragma once

#include "base/result.h"
#include "cli/cli.h"
#include "cli/command_context.h"
#include "config/agent_config.h"

namespace pemvo::agent {

// The defaults with server and token trimmed of white space, name when
// given, the --allow values in order as allow_targets, and the insecure flag.
AgentConfig service_install_config(const cmd::ServiceInstall& args, const Env& env);

base::Status service_install(cmd::ServiceInstall args, CommandContext& ctx);
base::Status service_uninstall(cmd::ServiceUninstall args, CommandContext& ctx);
// Prints "設定檔：{path}" (with "（不存在）" when the file is missing), then the
// state of the service.
base::Status service_status_command(cmd::ServiceStatus args, CommandContext& ctx);
base::Status service_run(cmd::ServiceRun args, CommandContext& ctx);

}  // namespace pemvo::agent
