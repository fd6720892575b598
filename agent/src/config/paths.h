// Where the agent keeps its files, and what it calls the device. One function
// decides each path; none of them fails or touches a file.
#pragma once

#include <optional>
#include <string>

#include "cli/cli.h"
#include "config/env.h"

namespace pemvo::agent {

// agent.toml of the tunnel-agent service: $ProgramData/pemvo/agent.toml when
// ProgramData is set (used unchanged, even when empty), else
// /var/lib/pemvo/agent.toml. Every other default file lies beside it.
Path service_config_path(const Env& env);
Path rd_identity_path(const Env& env);    // rd-identity.json
Path rd_service_config_path(const Env& env);  // rd-service.toml
Path vpn_keys_path(const Env& env);       // vpn-keys.json
Path agent_log_path(const Env& env);      // agent.log (service run)
Path rd_service_log_path(const Env& env); // rd-service.log (rd service run / worker)

// The program-files folder: $ProgramFiles when set, else /opt. The services
// run the copies installed there.
Path program_files_dir(const Env& env);
Path agent_service_binary(const Env& env);  // {program files}/pemvo/pemvo-agent
Path rd_service_binary(const Env& env);     // {program files}/pemvo/rd/pemvo-agent
// Where the remote-desktop service keeps its workers' stop events: a folder
// only the system account may enter ($ProgramData/pemvo/run in tests, else
// /run/pemvo).
Path service_run_dir(const Env& env);

// The device name (platform::host_name), "agent" when the system offers none.
inline std::string host_name(const Env& env) { return platform::host_name(env, "agent"); }

// Shorthands on the real process environment, for code outside the command
// line that has no Env at hand.
inline Path service_config_path() { return service_config_path(Env::process()); }
inline Path rd_identity_path() { return rd_identity_path(Env::process()); }
inline Path vpn_keys_path() { return vpn_keys_path(Env::process()); }
inline std::string host_name() { return host_name(Env::process()); }

}  // namespace pemvo::agent
