/*
 * Builds run times and runs a long-lived command on one, with the Ctrl-C task started beside it on
 * the same executor and sharing its token.
 */
#include "cli/run_time.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <system_error>

#include "cli/ctrl_c.h"

namespace pemvo::agent {

base::Result<std::unique_ptr<base::Runtime>> build_runtime(unsigned workers) {
  try {
    // The calling thread counts as one, so `kMultiThreaded` gives 3 threads and `kSingleThreaded`
    // gives 1.
    return std::make_unique<base::Runtime>(1 + workers);
  } catch (const std::system_error& e) {
    return base::Error::from_code(e.code());
  }
}

namespace {

base::Task<base::Status> beside_ctrl_c(base::CancelToken token, base::Task<base::Status> command) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Started before the command is awaited, so SIGINT is already taken over when the command
  // begins.
  start_cancel_on_ctrl_c(executor, std::move(token));
  co_return co_await std::move(command);
}

}  // namespace

base::Status run_until_stopped(const std::function<base::Task<base::Status>(base::CancelToken)>& command) {
  base::CancelToken token;
  PEMVO_TRY(auto runtime, build_runtime(kMultiThreaded));
  return runtime->block_on(beside_ctrl_c(token, command(token)));
}

}  // namespace pemvo::agent
