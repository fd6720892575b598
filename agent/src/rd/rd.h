// Handlers of the `rd` commands: the host in the console and the identity
// commands. Each takes the parsed value; defaults (identity file
// `rd_identity_path`, device name `host_name`) are applied here, not by the
// parser.
#pragma once

#include "base/result.h"
#include "cli/cli.h"
#include "cli/command_context.h"

namespace pemvo::agent {

base::Status rd_id(cmd::RdId args, CommandContext& ctx);
// With --stdin reads one line from ctx.in (trailing CR/LF removed).
base::Status rd_password(cmd::RdPassword args, CommandContext& ctx);
base::Status rd_approve(cmd::RdApprove args, CommandContext& ctx);
base::Status rd_2fa_enable(cmd::TwoFaEnable args, CommandContext& ctx);
base::Status rd_2fa_disable(cmd::TwoFaDisable args, CommandContext& ctx);
// Checks the ID-server key and assembles the host's settings, then starts
// the host (not part of this build yet: reported as an error).
base::Status rd_up(cmd::RdUp args, CommandContext& ctx);

}  // namespace pemvo::agent
