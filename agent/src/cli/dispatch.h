// Routes one parsed command to its handler, on the run time that command
// needs.
#pragma once

#include "base/result.h"
#include "cli/cli.h"
#include "cli/command_context.h"

namespace pemvo::agent {

// Runs exactly one command. Success carries the exit status (0, or the
// status a `vpn ping` node reported); an error is reported by agent_main with
// exit status 1. Errors of the handlers pass through unchanged.
base::Result<int> dispatch_command(AgentCommand command, CommandContext& ctx);

}  // namespace pemvo::agent
