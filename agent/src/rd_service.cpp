/*
 * Answers the `rd service` commands with the result of not_available for the command's name;
 * arguments and context are ignored, so these handlers themselves read no configuration and touch
 * no service.
 */
#include "rd_service.h"

namespace pemvo::agent {

base::Status rd_service_install(cmd::RdServiceInstall, CommandContext&) {
  return not_available("rd service install");
}
base::Status rd_service_uninstall(cmd::RdServiceUninstall, CommandContext&) {
  return not_available("rd service uninstall");
}
base::Status rd_service_status(cmd::RdServiceStatus, CommandContext&) {
  return not_available("rd service status");
}
base::Status rd_service_run(cmd::RdServiceRun, CommandContext&) {
  return not_available("rd service run");
}
base::Status rd_service_worker(cmd::RdServiceWorker, CommandContext&) {
  return not_available("rd service worker");
}

}  // namespace pemvo::agent
