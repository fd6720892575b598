/*
 * Runs one io_context on a fixed set of threads. The work guard keeps run() from returning while
 * no handlers are queued. stop() drops the guard, stops the context and then joins each thread,
 * and the destructor takes the same path.
 */
#include "base/background_runtime.h"

#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/thread.h"

namespace pemvo::base {

namespace asio = boost::asio;

struct BackgroundRuntime::State {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard{ctx.get_executor()};
  std::vector<OwnedThread> threads;
};

BackgroundRuntime::BackgroundRuntime(unsigned threads) : state_(std::make_unique<State>()) {
  state_->threads.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    state_->threads.emplace_back([ctx = &state_->ctx](const CancelToken&) { ctx->run(); });
}

BackgroundRuntime::~BackgroundRuntime() { stop(); }

asio::any_io_executor BackgroundRuntime::executor() { return state_->ctx.get_executor(); }

void BackgroundRuntime::stop() {
  state_->guard.reset();
  // Dropping the guard alone would let run() finish the queued work first.
  state_->ctx.stop();
  for (auto& t : state_->threads) t.stop_and_join();
}

}  // namespace pemvo::base
