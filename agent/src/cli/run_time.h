// The two run-time flavours of the agent's commands. Each command that needs
// one builds its own and drops it when its operation returns.
#pragma once

#include <functional>
#include <memory>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"

namespace pemvo::agent {

// The worker threads a run time adds beside the calling thread, which runs
// its tasks too while it waits: long-lived commands (`vpn up`, `rd up`, the
// `vpn status` fallback; `tunnel run` inside its runner) get two; `update`
// and the vpn client commands run on the calling thread alone.
inline constexpr unsigned kMultiThreaded = 2;
inline constexpr unsigned kSingleThreaded = 0;

// A run time with `workers` worker threads; failing to build one is an
// error with the system's message.
base::Result<std::unique_ptr<base::Runtime>> build_runtime(unsigned workers);

// For a command that runs until it is stopped: creates its cancellation
// token, builds a multi-threaded run time, spawns the Ctrl-C task
// (`cancel_on_ctrl_c`) on it and runs `command(token)` there to its end.
base::Status run_until_stopped(const std::function<base::Task<base::Status>(base::CancelToken)>& command);

}  // namespace pemvo::agent
