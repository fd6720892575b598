/*
 * Joins the agent's configuration and build settings to the update library, along two paths.
 * update_command checks once and reports on a stream, swapping the executable unless only a check
 * was asked for. spawn_auto_update instead starts the periodic task and returns at once. Both take
 * their server from update_server, so they share the same address, SNI and insecure flag.
 */
#include "update/self_update.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "platform/process_image.h"
#include "services.h"
#include "update/task.h"
#include "version.h"

namespace pemvo::agent {

namespace upd = pemvo::update;
using base::Status;
using base::Task;
using Kind = upd::UpdateOutcome::Kind;

upd::UpdateServer update_server(const AgentConfig& config) {
  return upd::UpdateServer{config.server, config.sni, config.insecure};
}

AutoUpdateDeps default_auto_update_deps() {
  AutoUpdateDeps d;
  d.settings = build_settings();
  // A failed lookup is not reported here; the path just stays empty.
  if (auto exe = platform::current_executable(); exe.ok()) d.executable = *exe;
  d.end_process = [](std::chrono::steady_clock::duration grace, int code) {
    // Blocks this worker thread on purpose: the cancelled token may stop the
    // run time before a timer of it could fire, and the run time's owner
    // joins this thread, so the process ends here either way.
    std::this_thread::sleep_for(grace);
    // _Exit neither flushes stdio nor runs destructors or exit handlers, so buffered output has to
    // be written out first.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return d;
}

Task<Status> update_command(AgentConfig config, bool check, std::ostream& out) {
  const BuildSettings& settings = build_settings();
  PEMVO_CO_TRY(auto exe, platform::current_executable());
  PEMVO_CO_TRY(upd::CurrentBuild build, upd::current_build(exe, kAgentVersion));
  out << fmt::format("目前版本 {}（{}）\n", build.version, build.target);
  out.flush();
  std::optional<std::filesystem::path> stage;
  // Stays empty for a mere check, so check_for_update gets no path to stage an image beside.
  if (!check) stage = exe;
  auto server = update_server(config);
  auto key = settings.release_key;
  auto timing = settings.update.fetch;
  PEMVO_CO_TRY(upd::UpdateOutcome outcome,
               co_await upd::check_for_update(std::move(server), std::move(build), key, stage, timing));
  // Each of these outcomes ends in success, Declined included; the command fails only when a
  // lookup, the check or the swap returns an error.
  switch (outcome.kind) {
    case Kind::UpToDate:
      out << "已經是最新的\n";
      break;
    case Kind::Declined:
      out << "不更新：" << outcome.reason << "\n";
      break;
    case Kind::Available:
      if (check) {
        out << fmt::format("有新版 {}（加 --check 以外的參數執行就會更新）\n", outcome.version);
        break;
      }
      // Reached only when a stage path was passed; relies on the outcome then carrying an image.
      PEMVO_CO_CHECK(upd::swap_executable(exe, *outcome.image));
      out << fmt::format("已更新到 {}：{}。系統服務會在下次重新啟動時用新版（或現在重新啟動服務）\n",
                         outcome.version, exe.string());
      break;
  }
  out.flush();
  co_return base::ok_status();
}

// Parameters are taken by value because the coroutine runs on after spawn_auto_update has
// returned; references to the caller's config would dangle.
Task<void> auto_update_task(AgentConfig config, base::CancelToken token, bool from_service,
                            AutoUpdateDeps deps) {
  upd::UpdateTaskConfig task;
  task.enabled = config.auto_update;
  task.server = update_server(config);
  task.signal = config.update_signal;
  task.release_key = deps.settings.release_key;
  task.timing = deps.settings.update;
  task.executable = std::move(deps.executable);
  task.version = kAgentVersion;
  // Outside the service an update is only reported.
  task.install = from_service;
  task.end_process = std::move(deps.end_process);
  co_await upd::auto_update_task(std::move(task), std::move(token));
}

void spawn_auto_update(boost::asio::any_io_executor executor, const AgentConfig& config,
                       base::CancelToken token, bool from_service) {
  // The strand keeps the task's steps from overlapping even if several threads run the executor.
  auto strand = boost::asio::make_strand(executor);
  // Detached, so nobody receives its end or an exception; the token is the caller's only means of
  // stopping it.
  boost::asio::co_spawn(strand, auto_update_task(config, std::move(token), from_service, default_auto_update_deps()),
                        boost::asio::detached);
}

void remove_old_exe() {
  auto exe = platform::current_executable();
  // A failed path lookup is ignored, so this clean-up cannot stop the tunnel from starting.
  if (exe.ok()) upd::remove_old_executable(*exe);
}

}  // namespace pemvo::agent
