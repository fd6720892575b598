// What the `service`, `rd service` and `update` commands call in the service
// and self-update subsystem. The dispatch arms (service.cpp, rd_service.cpp,
// update.cpp) assemble the configurations and hand them over here.
#pragma once

#include <iosfwd>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent_config.h"
#include "base/result.h"
#include "rd_service_config.h"

namespace pemvo::agent {

// The tunnel-agent service `pemvo-agent`.
base::Status service_install(const AgentConfig& config, std::ostream& out);
base::Status service_uninstall(bool purge, std::ostream& out);
// Prints "服務沒有安裝" or "服務狀態：{state}".
base::Status service_status(std::ostream& out);
// Hands the process to the service manager with the tunnel-agent service
// main; returns once the service has stopped. Fails (with the manager's
// error text) when the process was not started by the service manager.
base::Status run_agent_service_dispatcher();

// The remote-desktop service `pemvo-rd` and its per-session worker.
base::Status rd_service_install(const Config& config, std::ostream& out);
base::Status rd_service_uninstall(bool purge, std::ostream& out);
base::Status rd_service_status(std::ostream& out);
base::Status rd_service_run();
base::Status rd_service_worker(const std::string& stop_event);

// Checks for and, unless `check`, applies an update (single-threaded run
// time, built by the caller).
boost::asio::awaitable<base::Status> update_command(AgentConfig config, bool check, std::ostream& out);

}  // namespace pemvo::agent
