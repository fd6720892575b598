// Stand-ins until the remote-desktop service is built: each fails with the
// not-available message.
#include "command_context.h"
#include "services.h"

namespace pemvo::agent {

base::Status rd_service_install(const Config&, const Env&, std::ostream&) { return not_available("rd service install"); }
base::Status rd_service_uninstall(bool, const Env&, std::ostream&) { return not_available("rd service uninstall"); }
base::Status rd_service_status(const Env&, std::ostream&) { return not_available("rd service status"); }
base::Status rd_service_run(const Env&) { return not_available("rd service run"); }
base::Status rd_service_worker(const std::string&, const Env&) { return not_available("rd service worker"); }

}  // namespace pemvo::agent
