/*
 * Loads the configuration, builds a run time and runs update_command on it, returning the first
 * error.
 */
#include "update/update_cmd.h"

#include "cli/run_time.h"
#include "config/agent_config.h"
#include "config/paths.h"
#include "services.h"

namespace pemvo::agent {

base::Status update(cmd::Update args, CommandContext& ctx) {
  // Without --config: the installed service's file, never ./agent.toml.
  const Path path = args.config ? *args.config : service_config_path(ctx.env);
  PEMVO_TRY(AgentConfig config, load_agent_config(path));
  PEMVO_TRY(auto runtime, build_runtime(kSingleThreaded));
  // Blocks until the coroutine is done, which keeps its reference to ctx.out valid throughout.
  return runtime->block_on(update_command(std::move(config), args.check, ctx.out));
}

}  // namespace pemvo::agent
