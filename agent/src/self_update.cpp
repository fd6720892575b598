/*
 * Replaces the agent's own executable with a newer release, either on command or from a background
 * task. Both paths identify the current build by reading the executable, ask the configured server
 * through check_for_update, and pass a stage path only when they mean to replace the file; the
 * outcome's image is read only in that case. A swap does not change the running process, so the
 * background task then cancels the token and ends the process, while the command just tells the
 * user to restart the service.
 */
#include "self_update.h"

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/job_thread.h"
#include "base/log.h"
#include "platform/process_image.h"
#include "services.h"
#include "version.h"

namespace pemvo::agent {

namespace upd = tunnel::update;
using base::Status;
using base::Task;
using Kind = upd::UpdateOutcome::Kind;

namespace {

constexpr const char* kTarget = "pemvo_agent::update";

}  // namespace

upd::UpdateServer update_server(const AgentConfig& config) {
  return upd::UpdateServer{config.server, config.sni, config.insecure};
}

AutoUpdateDeps default_auto_update_deps() {
  AutoUpdateDeps d;
  d.settings = build_settings();
  // A failed lookup is not reported here. The path stays empty, and auto_update_task tests for
  // that before it swaps.
  if (auto exe = platform::current_executable(); exe.ok()) d.executable = *exe;
  d.end_process = [](std::chrono::steady_clock::duration grace, int code) {
    // Blocks this worker thread on purpose: the cancelled token may stop the
    // run time before a timer of it could fire, and the run time's owner
    // joins this thread, so the process ends here either way.
    std::this_thread::sleep_for(grace);
    // _Exit runs no destructors or exit handlers and need not flush streams, so buffered C output
    // is written out first.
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
  // Shows the current version before the wait for the server begins.
  out.flush();
  std::optional<std::filesystem::path> stage;
  // With check set there is no stage path, and the Available case below leaves before it touches
  // the image.
  if (!check) stage = exe;
  auto server = update_server(config);
  auto key = settings.release_key;
  auto timing = settings.update.fetch;
  PEMVO_CO_TRY(upd::UpdateOutcome outcome,
               co_await upd::check_for_update(std::move(server), std::move(build), key, stage, timing));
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
      // A failed swap returns its error here, so the success line is printed only for a file that
      // was really replaced.
      PEMVO_CO_CHECK(upd::swap_executable(exe, *outcome.image));
      out << fmt::format("已更新到 {}：{}。系統服務會在下次重新啟動時用新版（或現在重新啟動服務）\n",
                         outcome.version, exe.string());
      break;
  }
  out.flush();
  co_return base::ok_status();
}

Task<void> auto_update_task(AgentConfig config, base::CancelToken token, bool from_service,
                            AutoUpdateDeps deps) {
  if (!config.auto_update) {
    PEMVO_INFO(kTarget, "自動更新：關閉（設定檔 auto_update = false）");
    co_return;
  }
  // Hashing the executable reads all of it, which takes seconds for a large
  // build: it runs off the strand, and Ctrl-C meanwhile ends the task at once
  // (the job stops at its next read when `hasher` goes).
  base::JobThread hasher;
  auto hash = [executable = deps.executable](const base::CancelToken& stop) {
    return upd::current_build(executable, kAgentVersion, stop);
  };
  auto hashed = hasher.call(std::move(hash));
  auto cancelled_first = base::wait_cancelled(token);
  auto first = co_await base::select(std::move(cancelled_first), std::move(hashed));
  // Index 0 is the cancellation, as it was passed to select first; index 1 holds the hash result.
  if (first.index() == 0) co_return;
  auto built = std::get<1>(std::move(first));
  if (!built.ok()) {
    // Without a known build there is nothing to compare, so the task ends for good instead of
    // trying again later.
    PEMVO_INFO(kTarget, "自動更新：不支援", {"error", built.error()});
    co_return;
  }
  const upd::CurrentBuild build = std::move(built).value();
  // Only a run under the service replaces its file; any other run logs that a new version exists
  // and leaves the update to the user.
  const bool replace = from_service;
  PEMVO_INFO(kTarget, "自動更新：開啟", {"version", build.version}, {"target", build.target},
             {"mode", replace ? "Replace" : "Manual"}, {"signed", deps.settings.release_key ? "true" : "false"});
  auto delay = deps.settings.update.first_check;
  // Without a configured signal a private one stands in, so the select below can wait on the same
  // three things in either case.
  auto signal = config.update_signal ? config.update_signal : std::make_shared<UpdateSignal>();
  for (;;) {
    auto cancelled = base::wait_cancelled(token);
    auto timer = base::sleep_for(delay);
    auto raised = signal->wait();
    auto woke = co_await base::select(std::move(cancelled), std::move(timer), std::move(raised));
    // The timer and a raised signal lead to the same check; only the cancellation leaves the loop.
    if (woke.index() == 0) co_return;
    // The first_check delay covers the first wait only. Setting the period before the check means
    // each `continue` below waits again, so a failing server is not asked in a tight loop.
    delay = deps.settings.update.period;

    std::optional<std::filesystem::path> stage;
    if (replace) stage = deps.executable;
    auto server = update_server(config);
    auto key = deps.settings.release_key;
    auto timing = deps.settings.update.fetch;
    // build is passed without a move because later passes need it again.
    auto checked = co_await upd::check_for_update(std::move(server), build, key, stage, timing);
    if (!checked.ok()) {
      PEMVO_WARN(kTarget, "自動更新：檢查失敗（下次再試）", {"error", checked.error()});
      continue;
    }
    upd::UpdateOutcome outcome = std::move(checked).value();
    if (outcome.kind == Kind::UpToDate) {
      PEMVO_DEBUG(kTarget, "自動更新：已經是最新的");
      continue;
    }
    if (outcome.kind == Kind::Declined) {
      PEMVO_INFO(kTarget, "自動更新：這次不更新", {"why", outcome.reason});
      continue;
    }
    if (!replace) {
      PEMVO_WARN(kTarget, "有新版：不是系統服務，請手動執行 `pemvo-agent update`", {"version", outcome.version});
      continue;
    }
    if (deps.executable.empty()) {
      PEMVO_WARN(kTarget, "自動更新：找不到自己的執行檔", {"error", "no executable path"});
      continue;
    }
    // After a failed swap the process carries on, and the next pass checks and stages afresh.
    if (Status swapped = upd::swap_executable(deps.executable, *outcome.image); !swapped.ok()) {
      PEMVO_WARN(kTarget, "自動更新：換檔失敗（下次再試）", {"error", swapped.error()});
      continue;
    }
    PEMVO_INFO(kTarget, "已下載並驗證新版，重新啟動套用", {"from", build.version}, {"to", outcome.version});
    // Cancelling first lets the work that watches the token wind down during the exit grace. The
    // default end_process never returns; the co_return below serves a replacement that does.
    token.cancel();
    deps.end_process(deps.settings.update.exit_grace, 75);
    co_return;
  }
}

void spawn_auto_update(boost::asio::any_io_executor executor, const AgentConfig& config,
                       base::CancelToken token, bool from_service) {
  // The strand keeps the task's steps from running at the same time when the executor has several
  // threads.
  auto strand = boost::asio::make_strand(executor);
  boost::asio::co_spawn(strand, auto_update_task(config, std::move(token), from_service, default_auto_update_deps()),
                        boost::asio::detached);
}

// Best effort: if the executable's path cannot be found nothing is tried, and the caller gets no
// error.
void remove_old_exe() {
  auto exe = platform::current_executable();
  if (exe.ok()) upd::remove_old_executable(*exe);
}

}  // namespace pemvo::agent
