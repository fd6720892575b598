// Stand-ins until the services and self-update are built: each fails with the
// not-available message. The services issue replaces this file.
#include "command_context.h"
#include "services.h"

namespace pemvo::agent {

base::Status service_install(const AgentConfig&, std::ostream&) { return not_available("service install"); }
base::Status service_uninstall(bool, std::ostream&) { return not_available("service uninstall"); }
base::Status service_status(std::ostream&) { return not_available("service status"); }
base::Status run_agent_service_dispatcher() { return not_available("service run"); }

base::Status rd_service_install(const Config&, std::ostream&) { return not_available("rd service install"); }
base::Status rd_service_uninstall(bool, std::ostream&) { return not_available("rd service uninstall"); }
base::Status rd_service_status(std::ostream&) { return not_available("rd service status"); }
base::Status rd_service_run() { return not_available("rd service run"); }
base::Status rd_service_worker(const std::string&) { return not_available("rd service worker"); }

}  // namespace pemvo::agent
