#include "cli/ctrl_c.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/log.h"

namespace pemvo::agent {

namespace {

// The wait is armed when this is built, so a Ctrl-C that comes before the
// thread gets to run is kept by the signal set instead of ending the process.
struct CtrlCWait {
  explicit CtrlCWait(base::CancelToken token) : signals(ctx, SIGINT) {
    // An error of the wait counts as a Ctrl-C: the command is stopped rather
    // than left running with no way to stop it.
    signals.async_wait([token = std::move(token)](const boost::system::error_code&, int) mutable {
      PEMVO_INFO("pemvo_agent", "收到 Ctrl-C，結束");
      token.cancel();
    });
  }
  void run() {
    try {
      ctx.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "signal runtime: %s\n", e.what());
    }
  }

  boost::asio::io_context ctx{1};
  boost::asio::signal_set signals;
};

}  // namespace

void wait_ctrl_c(base::CancelToken token) {
  try {
    CtrlCWait(std::move(token)).run();
  } catch (const std::exception& e) {
    // No run time for the wait: the command keeps running without Ctrl-C.
    std::fprintf(stderr, "signal runtime: %s\n", e.what());
  }
}

base::OwnedThread spawn_ctrl_c_thread(base::CancelToken token) {
  std::shared_ptr<CtrlCWait> wait;
  try {
    wait = std::make_shared<CtrlCWait>(std::move(token));
  } catch (const std::exception& e) {
    // No run time for the wait: the command keeps running without Ctrl-C.
    std::fprintf(stderr, "signal runtime: %s\n", e.what());
    return {};
  }
  try {
    return base::OwnedThread([wait](const base::CancelToken& stop) {
      auto reg = stop.on_cancel([wait] { wait->ctx.stop(); });
      wait->run();
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

namespace {

boost::asio::awaitable<void> cancel_on_signal(std::shared_ptr<boost::asio::signal_set> signals,
                                              base::CancelToken token) {
  boost::system::error_code ec;
  co_await signals->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // Aborted means the run time is going away with the command; anything
  // else, a signal or an error, counts as Ctrl-C.
  if (ec == boost::asio::error::operation_aborted) co_return;
  token.cancel();
}

}  // namespace

boost::asio::awaitable<void> cancel_on_ctrl_c(base::CancelToken token) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await cancel_on_signal(std::make_shared<boost::asio::signal_set>(executor, SIGINT), std::move(token));
}

void start_cancel_on_ctrl_c(const boost::asio::any_io_executor& executor, base::CancelToken token) {
  // SIGINT is taken over here, before the task first runs: a Ctrl-C that
  // comes in between is kept by the signal set.
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT);
  boost::asio::co_spawn(executor, cancel_on_signal(std::move(signals), std::move(token)), boost::asio::detached);
}

}  // namespace pemvo::agent
