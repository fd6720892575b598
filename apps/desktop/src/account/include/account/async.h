// The account commands as tasks: each request runs on a thread of its own,
// so a slow server holds up no run-time thread. Cancelling the task aborts
// the transfer and joins the thread.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

#include "account/commands.h"
#include "base/async.h"

namespace pemvo::account {

// Runs `work` on its own thread and waits for its result.
base::Task<base::Result<nlohmann::json>> off_runtime(
    std::function<base::Result<nlohmann::json>(const base::CancelToken&)> work);

}  // namespace pemvo::account
