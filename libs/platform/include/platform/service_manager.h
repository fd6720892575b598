// The system's service manager, as the agent's two services need it:
// install (or update) and start a service, stop it, remove it, read its
// state; and the side of a process that the manager started.
//
// Linux backend: systemd. Units are written to PEMVO_SYSTEMD_UNIT_DIR when
// that variable is set, else /etc/systemd/system, and driven with
// `systemctl` (looked up on PATH). Every call blocks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "platform/env.h"

namespace pemvo::platform {

enum class ServiceState { Stopped = 1, StartPending, StopPending, Running, ContinuePending, PausePending, Paused };
// "Stopped", "StartPending", ... as the status commands print them.
std::string_view service_state_name(ServiceState state);

struct ServiceDefinition {
  std::string name;          // "pemvo-agent"
  std::string display_name;  // "pemvo agent"
  std::string description;   // may be empty
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after the executable
  // Stopping the service ends only its main process at first, so that it can
  // stop its children in order (the remote-desktop supervisor).
  bool main_process_stops_children = false;
};

// The systemd unit: Type=notify, restarted 5 s after a failure without a
// start limit, enabled for the multi-user target.
std::string systemd_unit_text(const ServiceDefinition& service);

// From systemd's LoadState and ActiveState: nullopt when the unit is not
// installed ("not-found").
std::optional<ServiceState> state_from_systemd(std::string_view load_state, std::string_view active_state);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Writes the unit (replacing an earlier one), reloads the manager, enables
  // and starts the service.
  virtual base::Status install(const ServiceDefinition& service) = 0;
  // Stops the service and waits for it; an unknown service is no error.
  virtual base::Status stop(const std::string& name) = 0;
  // Disables the service and deletes its unit; fails when none is installed.
  virtual base::Status remove(const std::string& name) = 0;
  // nullopt: not installed.
  virtual base::Result<std::optional<ServiceState>> state(const std::string& name) = 0;
};

std::unique_ptr<ServiceManager> system_service_manager(const Env& env);

// Whether the service manager started this process (systemd sets
// INVOCATION_ID or NOTIFY_SOCKET); the error says why not.
base::Status started_by_service_manager(const Env& env);

// Runs `body` as the service's main: tells the manager it is ready, turns
// SIGTERM (and SIGINT) into the cancellation of the token it passes, telling
// the manager that it is stopping, and returns what `body` returns. Call it
// before this process starts any other thread, so that no thread takes the
// signals' default action.
base::Status serve_as_service(const std::function<base::Status(const base::CancelToken& stop)>& body);

}  // namespace pemvo::platform
