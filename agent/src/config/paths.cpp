/*
 * Derives default locations from the environment passed in, by path arithmetic alone. The
 * service's files hang off service_config_path, so a change there moves them all; the binaries
 * hang off program_files_dir, and the run folder is left to vpn_node.
 */
#include "config/paths.h"

#include "vpn_node/instance.h"

namespace pemvo::agent {

Path service_config_path(const Env& env) {
  auto program_data = env.get("ProgramData");
  Path base = program_data ? Path(*program_data) : Path("/var/lib/pemvo");
  // The fallback already ends in the product folder, so only the variable's value gets it
  // appended. An empty ProgramData gives the relative path pemvo/agent.toml.
  if (program_data) base /= "pemvo";
  return base / "agent.toml";
}

static Path beside_service_config(const Env& env, const char* file) {
  // Swaps only the last component: /var/lib/pemvo/agent.toml becomes /var/lib/pemvo/vpn-keys.json.
  return service_config_path(env).replace_filename(file);
}

Path rd_identity_path(const Env& env) { return beside_service_config(env, "rd-identity.json"); }
Path rd_service_config_path(const Env& env) {
  return beside_service_config(env, "rd-service.toml");
}
Path vpn_keys_path(const Env& env) { return beside_service_config(env, "vpn-keys.json"); }
Path agent_log_path(const Env& env) { return beside_service_config(env, "agent.log"); }
Path rd_service_log_path(const Env& env) { return beside_service_config(env, "rd-service.log"); }

Path program_files_dir(const Env& env) {
  auto dir = env.get("ProgramFiles");
  return dir ? Path(*dir) : Path("/opt");
}
Path agent_service_binary(const Env& env) { return program_files_dir(env) / "pemvo" / "pemvo-agent"; }
Path rd_service_binary(const Env& env) { return program_files_dir(env) / "pemvo" / "rd" / "pemvo-agent"; }

Path service_run_dir(const Env& env) { return vpn_node::service_run_dir(env); }

}  // namespace pemvo::agent
