// Ctrl-C for the commands that run until they are stopped: it cancels the
// command's token, and every long-lived loop watching that token ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/thread.h"

namespace pemvo::agent {

// Body of the Ctrl-C thread: waits for SIGINT on its own single-threaded run
// time, logs "收到 Ctrl-C，結束" and cancels the token.
void wait_ctrl_c(base::CancelToken token);

// Starts `wait_ctrl_c` on a thread owned by the result (`tunnel run`).
// SIGINT is taken over before this returns, so an early Ctrl-C is not lost.
// Destroying the result stops the wait and joins the thread. Owns no thread
// when the wait cannot be set up.
base::OwnedThread spawn_ctrl_c_thread(base::CancelToken token);

// The same duty as a task on a command's own run time (`rd up`, `vpn up`);
// logs nothing. The dispatch spawns it; handlers need not.
boost::asio::awaitable<void> cancel_on_ctrl_c(base::CancelToken token);
// Spawns the same task on `executor`, detached; SIGINT is taken over before
// this returns, so an early Ctrl-C is not lost.
void start_cancel_on_ctrl_c(const boost::asio::any_io_executor& executor, base::CancelToken token);

}  // namespace pemvo::agent
