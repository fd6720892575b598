/*
 * Turns parsed tunnel arguments into an AgentConfig, then prints it as TOML or runs the tunnel
 * with it. Command-line values are laid over the loaded or default ones last, so they win.
 */
#include "tunnel/tunnel_cmd.h"

#include <ostream>

#include "cli/ctrl_c.h"
#include "config/agent_config.h"
#include "config/paths.h"
#include "tunnel/tunnel_runner.h"


namespace pemvo::agent {

base::Status tunnel_init(cmd::TunnelInit args, CommandContext& ctx) {
  AgentConfig config = agent_config_default_named(host_name(ctx.env));
  config.server = std::move(args.server);
  config.token = std::move(args.token);
  if (args.name) config.name = std::move(*args.name);
  ctx.out << kInitHeader;
  PEMVO_TRY(std::string text, agent_config_to_toml(config));
  ctx.out << text;
  ctx.out.flush();
  return {};
}

base::Result<AgentConfig> tunnel_run_config(const cmd::TunnelRun& args, const Env& env) {
  AgentConfig config;
  // One of the two alone still leads to the file, so a missing or broken file is then an error.
  if (args.server && args.token) {
    config = agent_config_default_named(host_name(env));
    config.server = *args.server;
    config.token = *args.token;
  } else {
    PEMVO_TRY(config, load_agent_config(args.config, host_name(env)));
  }
  if (args.name) config.name = *args.name;
  if (args.insecure) config.insecure = true;
  return config;
}

base::Status tunnel_run(cmd::TunnelRun args, CommandContext& ctx) {
  PEMVO_TRY(AgentConfig config, tunnel_run_config(args, ctx.env));
  base::CancelToken token;
  // The handle is kept in a named variable so that it lives until run_tunnel has returned.
  auto ctrl_c = spawn_ctrl_c_thread(token.clone());
  return run_tunnel(std::move(config), std::move(token), /*service=*/false);
}

}  // namespace pemvo::agent
