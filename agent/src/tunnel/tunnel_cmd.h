// Handlers of the `tunnel` commands.
#pragma once

#include "base/result.h"
#include "cli/cli.h"
#include "cli/command_context.h"
#include "config/agent_config.h"

namespace pemvo::agent {

// Prints the init header and the TOML text of the assembled configuration.
base::Status tunnel_init(cmd::TunnelInit args, CommandContext& ctx);

// Assembles the configuration (reading the file unless both server and token
// were given), then creates the command's cancellation token, starts the
// Ctrl-C thread (`spawn_ctrl_c_thread`, ctrl_c.h) and runs the tunnel, which
// builds its own multi-threaded run time. A configuration error is returned
// before any token, thread or run time exists.
base::Status tunnel_run(cmd::TunnelRun args, CommandContext& ctx);

// The configuration `tunnel run` runs with: the defaults with server and
// token when both were given (no file is read), else the file; then the name
// and the insecure flag (which only ever turns checking off).
base::Result<AgentConfig> tunnel_run_config(const cmd::TunnelRun& args, const Env& env);

}  // namespace pemvo::agent
