// The remote-desktop service's supervisor: one worker at a time in the
// active console session, replaced when the session changes or the worker
// ends, stopped through its stop event (then killed after a grace).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "platform/session_worker.h"

namespace pemvo::agent {

struct SupervisorTiming {
  std::chrono::milliseconds pass = std::chrono::seconds(1);
  // A worker still running this long after its event was set is killed.
  std::chrono::milliseconds stop_grace = std::chrono::seconds(5);
};

// Starts the worker process for a session, given its stop event's name.
using WorkerLauncher = std::function<base::Result<std::unique_ptr<platform::TiedChild>>(
    const platform::ConsoleSession& session, const std::string& stop_event)>;

// The worker's environment: the service's own without the session's
// variables, then exactly those the session gives.
std::vector<std::string> worker_environment(const std::vector<std::string>& service_env,
                                            const platform::ConsoleSession& session);

// `{executable} rd service worker --stop-event NAME` with worker_environment
// of this process's environment.
WorkerLauncher agent_worker_launcher(std::filesystem::path executable);

struct SupervisorHooks {
  // Called with each worker's process id once it has started (tests).
  std::function<void(pid_t pid, const platform::ConsoleSession& session)> started;
};

// Runs until `stop` is cancelled, then stops the worker. Each pass waits
// `timing.pass` for the stop, then compares the console's session with the
// worker's.
void supervise(const base::CancelToken& stop, platform::SessionSource& sessions, const WorkerLauncher& launch,
               const std::filesystem::path& run_dir, const SupervisorTiming& timing,
               const SupervisorHooks& hooks = {});

}  // namespace pemvo::agent
