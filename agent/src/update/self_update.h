// The agent's self-update: the `update` command's body, the periodic task
// (libs/update) started beside the reverse tunnel with what agent.toml and
// this build say, and the clean-up of a replaced executable.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "build_settings.h"
#include "config/agent_config.h"
#include "update/fetch.h"

namespace pemvo::agent {

update::UpdateServer update_server(const AgentConfig& config);

// What the periodic task needs from outside, so tests can run it in-process.
struct AutoUpdateDeps {
  BuildSettings settings;
  std::filesystem::path executable;
  // Waits the grace, then ends the process with `code`, whatever the run
  // time does meanwhile.
  std::function<void(std::chrono::steady_clock::duration grace, int code)> end_process;
};
AutoUpdateDeps default_auto_update_deps();

// The periodic task (update::auto_update_task) for this
// configuration: off when it says so; in the service (`from_service`) a found
// update is installed and the process ended with 75, otherwise it is only
// reported.
boost::asio::awaitable<void> auto_update_task(AgentConfig config, base::CancelToken token,
                                              bool from_service, AutoUpdateDeps deps);

// Starts auto_update_task on its own strand of `executor`, detached.
void spawn_auto_update(boost::asio::any_io_executor executor, const AgentConfig& config,
                       base::CancelToken token, bool from_service);

// Deletes the executable's old file (pemvo-agent.exe.old) left by an
// earlier update; silent.
void remove_old_exe();

}  // namespace pemvo::agent
