// What the `service`, `rd service` and `update` commands call in the service
// and self-update subsystem. The dispatch arms (service/service.cpp, rd/rd_service.cpp,
// update/update_cmd.cpp) assemble the configurations and hand them over here.
#pragma once

#include <iosfwd>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "config/agent_config.h"
#include "config/env.h"
#include "config/rd_service_config.h"

namespace pemvo::agent {

// The tunnel-agent service `pemvo-agent`.
base::Status service_install(const AgentConfig& config, const Env& env, std::ostream& out);
base::Status service_uninstall(bool purge, const Env& env, std::ostream& out);
// Prints "服務沒有安裝" or "服務狀態：{state}".
base::Status service_status(const Env& env, std::ostream& out);
// The service's main, for a process the service manager started: runs the
// tunnel from the installed agent.toml until the manager stops it.
base::Status run_agent_service(const Env& env);

// The remote-desktop service `pemvo-rd` and its per-session worker.
base::Status rd_service_install(const Config& config, const Env& env, std::ostream& out);
base::Status rd_service_uninstall(bool purge, const Env& env, std::ostream& out);
base::Status rd_service_status(const Env& env, std::ostream& out);
base::Status rd_service_run(const Env& env);
base::Status rd_service_worker(const std::string& stop_event, const Env& env);

// Checks for and, unless `check`, applies an update (single-threaded run
// time, built by the caller).
boost::asio::awaitable<base::Status> update_command(AgentConfig config, bool check, std::ostream& out);

}  // namespace pemvo::agent
