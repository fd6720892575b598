/*
 * Runs the automatic update in the background and provides the signal that can cut its waiting
 * short. The task hashes the running executable once, then repeats: wait for cancellation, the
 * timer or the signal, call check_for_update, and act on the outcome. A failed check or swap is
 * logged and left to the next round. A successful swap cancels the shared token, asks for the
 * process to end and finishes the task.
 */
#include "update/task.h"

#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/job_thread.h"
#include "base/log.h"
#include "update/install.h"

namespace pemvo::update {

using base::Task;
using Kind = UpdateOutcome::Kind;

namespace {

constexpr const char* kTarget = "pemvo_agent::update";

}  // namespace

UpdateSignal::UpdateSignal() : raised_(std::make_unique<base::Notify>()) {}
UpdateSignal::~UpdateSignal() = default;

// There is one permit, so several raises before a take count as one. It is set under the lock
// before either notify, so a woken waiter finds it unless another waiter took it first.
void UpdateSignal::raise() {
  {
    std::lock_guard lock(mu_);
    permit_ = true;
  }
  cv_.notify_one();
  raised_->notify_one();
}

bool UpdateSignal::take() {
  std::lock_guard lock(mu_);
  bool had = permit_;
  permit_ = false;
  return had;
}

// A permit raised before the call returns true at once. True consumes the permit; false means the
// time ran out without one.
bool UpdateSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return permit_; })) return false;
  permit_ = false;
  return true;
}

boost::asio::awaitable<void> UpdateSignal::wait() {
  for (;;) {
    // A wait cancelled after its wake-up leaves the permit for the next one.
    auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
    if (base::detail::cancel_requested(cancel_state)) {
      // We may have been the task woken for the permit: hand the wake on.
      if (std::lock_guard lock(mu_); permit_) raised_->notify_one();
      base::detail::throw_operation_aborted();
    }
    // The permit is tried before sleeping, so an earlier raise is not lost. A wake-up whose permit
    // went to wait_for simply goes round again.
    if (take()) co_return;
    co_await raised_->wait();
  }
}

Task<void> auto_update_task(UpdateTaskConfig config, base::CancelToken token) {
  if (!config.enabled) {
    PEMVO_INFO(kTarget, "自動更新：關閉（設定檔 auto_update = false）");
    co_return;
  }
  // Hashing the executable reads all of it, which takes seconds for a large
  // build: it runs off the strand, and Ctrl-C meanwhile ends the task at once
  // (the job stops at its next read when `hasher` goes).
  base::JobThread hasher;
  auto hash = [executable = config.executable, version = config.version](const base::CancelToken& stop) {
    return current_build(executable, version, stop);
  };
  auto hashed = hasher.call(std::move(hash));
  auto cancelled_first = base::wait_cancelled(token);
  auto first = co_await base::select(std::move(cancelled_first), std::move(hashed));
  if (first.index() == 0) co_return;
  auto built = std::get<1>(std::move(first));
  if (!built.ok()) {
    PEMVO_INFO(kTarget, "自動更新：不支援", {"error", built.error()});
    // Without the digest of the running build no later check could compare anything, so the task
    // ends instead of retrying.
    co_return;
  }
  const CurrentBuild build = std::move(built).value();
  const bool replace = config.install;
  PEMVO_INFO(kTarget, "自動更新：開啟", {"version", build.version}, {"target", build.target},
             {"mode", replace ? "Replace" : "Manual"}, {"signed", config.release_key ? "true" : "false"});
  auto delay = config.timing.first_check;
  // A private signal that is never raised stands in when none is configured, so the select below
  // keeps its three arms.
  auto signal = config.signal ? config.signal : std::make_shared<UpdateSignal>();
  for (;;) {
    auto cancelled = base::wait_cancelled(token);
    auto timer = base::sleep_for(delay);
    auto raised = signal->wait();
    auto woke = co_await base::select(std::move(cancelled), std::move(timer), std::move(raised));
    if (woke.index() == 0) co_return;
    // Set before the check, so a round that fails or declines also waits the full period and does
    // not repeat the first delay.
    delay = config.timing.period;

    // Without `replace` no file is staged: the new version is downloaded and verified, then only
    // announced in the log.
    std::optional<std::filesystem::path> stage;
    if (replace) stage = config.executable;
    auto checked = co_await check_for_update(config.server, build, config.release_key, stage, config.timing.fetch);
    if (!checked.ok()) {
      PEMVO_WARN(kTarget, "自動更新：檢查失敗（下次再試）", {"error", checked.error()});
      continue;
    }
    UpdateOutcome outcome = std::move(checked).value();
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
    if (config.executable.empty()) {
      PEMVO_WARN(kTarget, "自動更新：找不到自己的執行檔", {"error", "no executable path"});
      continue;
    }
    // The image is present here because `stage` was given and the outcome is an available update.
    // If the swap fails, the outcome goes at the end of this round and its staged file with it.
    if (base::Status swapped = swap_executable(config.executable, *outcome.image); !swapped.ok()) {
      PEMVO_WARN(kTarget, "自動更新：換檔失敗（下次再試）", {"error", swapped.error()});
      continue;
    }
    PEMVO_INFO(kTarget, "已下載並驗證新版，重新啟動套用", {"from", build.version}, {"to", outcome.version});
    // This process still runs the old code. Cancelling first lets whatever shares the token start
    // to stop before end_process is called.
    token.cancel();
    config.end_process(config.timing.exit_grace, 75);
    co_return;
  }
}

}  // namespace pemvo::update
