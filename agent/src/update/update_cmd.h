// Handler of `update`.
#pragma once

#include "base/result.h"
#include "cli/cli.h"
#include "cli/command_context.h"

namespace pemvo::agent {

// Reads the configuration (--config, default service_config_path) and checks
// for (and unless --check, applies) an update on a single-threaded run time.
base::Status update(cmd::Update args, CommandContext& ctx);

}  // namespace pemvo::agent
