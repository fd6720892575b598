#include "base/async.h"

#include <condition_variable>
#include <list>
#include <thread>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>

#include "base/cancel_async.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace pemvo::base {

namespace detail {

// A parked coroutine's completion handler with its type erased.
struct ErasedHandler {
  virtual ~ErasedHandler() = default;
  virtual void invoke(error_code ec) = 0;
};
template <typename H>
struct ErasedHandlerImpl final : ErasedHandler {
  explicit ErasedHandlerImpl(H&& h) : handler(std::move(h)) {}
  void invoke(error_code ec) override { std::move(handler)(ec); }
  H handler;
};
using Handler = std::unique_ptr<ErasedHandler>;
template <typename H>
Handler erase(H&& h) {
  return std::make_unique<ErasedHandlerImpl<std::decay_t<H>>>(std::move(h));
}

class ParkedWaiters;

struct ParkedWaiter {
  Handler handler;
  asio::any_io_executor ex;  // where the parked coroutine resumes
  std::weak_ptr<WaitQueue::Core> core;
  ParkedWaiters* parked = nullptr;  // the service of ex's context
};

struct WaitQueue::Core {
  explicit Core(std::shared_ptr<std::mutex> m) : mu(std::move(m)) {}
  using Waiter = ParkedWaiter;
  std::shared_ptr<std::mutex> mu;
  std::list<std::shared_ptr<Waiter>> waiters;
};

// A parked coroutine is owned by its handler, which sits in our queue and
// not in the io_context. This service lets the io_context destroy such
// coroutines when it shuts down, as it does with its own pending operations;
// otherwise a parked frame that holds its own queue would never be freed.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaiters;
  static inline asio::execution_context::id id;
  explicit ParkedWaiters(asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<WaitQueue::Core::Waiter>& w) {
    std::lock_guard lk(mu_);
    if (waiters_.size() >= prune_at_) {
      std::erase_if(waiters_, [](const auto& x) { return x.expired(); });
      prune_at_ = std::max<std::size_t>(64, waiters_.size() * 2);
    }
    waiters_.push_back(w);
  }

  // A waiter of this context taken off its queue (with the queue's lock
  // held) until its wake has been posted and the waking thread has let go of
  // its executor: the context does not finish shutting down meanwhile, as a
  // strand executor of a destroyed context must not be used or dropped.
  void begin_wake() {
    std::lock_guard lk(mu_);
    ++waking_;
  }
  void end_wake() {
    std::lock_guard lk(mu_);
    if (--waking_ == 0) woken_.notify_all();
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitQueue::Core::Waiter>> all;
    {
      std::lock_guard lk(mu_);
      all.swap(waiters_);
    }
    std::vector<Handler> doomed;
    for (auto& weak : all) {
      auto w = weak.lock();
      if (!w) continue;
      auto core = w->core.lock();
      if (!core) continue;
      std::lock_guard lk(*core->mu);
      auto it = std::find(core->waiters.begin(), core->waiters.end(), w);
      if (it == core->waiters.end()) continue;
      core->waiters.erase(it);
      doomed.push_back(std::move(w->handler));
    }
    doomed.clear();  // destroys the parked coroutines, with no lock held
    // Waiters already taken off their queues are being posted here now.
    std::unique_lock lk(mu_);
    woken_.wait(lk, [this] { return waking_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable woken_;
  std::size_t waking_ = 0;
  std::vector<std::weak_ptr<WaitQueue::Core::Waiter>> waiters_;
  std::size_t prune_at_ = 64;
};

namespace {

// Resumes the waiter on its own executor, never inline on the waking thread
// (which may hold the owner's lock). A waiter that resumes at once may end
// its io_context (a short-lived runtime) before this returns: Wakes holds
// the context's shutdown back until the copy of the executor is gone.
void complete(asio::any_io_executor ex, Handler h, error_code ec) {
  asio::post(ex, [h = std::move(h), ec]() mutable { h->invoke(ec); });
}
}  // namespace

WaitQueue::WaitQueue() : WaitQueue(std::make_shared<std::mutex>()) {}
WaitQueue::WaitQueue(std::shared_ptr<std::mutex> mu) : core_(std::make_shared<Core>(std::move(mu))) {}
WaitQueue::~WaitQueue() {
  // Parked waiters are woken so that nothing waits on a queue that is gone;
  // they find their owner's state and decide for themselves.
  Wakes wakes;
  std::lock_guard lk(*core_->mu);
  wake_all_locked(wakes);
}

Wakes::~Wakes() {
  for (auto& w : woken_) {
    Handler h = std::move(w->handler);
    asio::any_io_executor ex = std::move(w->ex);
    ParkedWaiters* parked = w->parked;
    w.reset();
    complete(std::move(ex), std::move(h), {});
    parked->end_wake();
  }
}

std::mutex& WaitQueue::mutex() { return *core_->mu; }

namespace {
// The parking operation. Kept out of the coroutine body: g++ 12 mishandles
// lambdas with captures that are built inside a coroutine and handed on.
struct Park {
  std::shared_ptr<WaitQueue::Core> core;
  std::function<bool()>* ready;

  template <typename H>
  void operator()(H handler) const {
    using Core = WaitQueue::Core;
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    std::unique_lock lk(*core->mu);
    if ((*ready)()) {
      lk.unlock();
      complete(ex, erase(std::move(handler)), {});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Core::Waiter>();
    if (slot.is_connected()) {
      slot.assign([weak_core = std::weak_ptr<Core>(core),
                   weak_w = std::weak_ptr<Core::Waiter>(w)](asio::cancellation_type) {
        auto c = weak_core.lock();
        auto me = weak_w.lock();
        if (!c || !me) return;
        std::unique_lock lk(*c->mu);
        auto it = std::find(c->waiters.begin(), c->waiters.end(), me);
        if (it == c->waiters.end()) return;  // already woken
        c->waiters.erase(it);
        Handler h = std::move(me->handler);
        lk.unlock();
        complete(me->ex, std::move(h), asio::error::operation_aborted);
      });
    }
    auto& ctx = asio::query(ex, asio::execution::context);
    w->handler = erase(std::move(handler));
    w->ex = ex;
    w->core = core;
    w->parked = &asio::use_service<ParkedWaiters>(ctx);
    w->parked->add(w);
    core->waiters.push_back(std::move(w));
  }
};

Task<std::tuple<error_code>> park(const std::shared_ptr<WaitQueue::Core>& core, std::function<bool()>& ready) {
  return asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>, void(error_code)>(
      Park{core, &ready}, asio::as_tuple(asio::use_awaitable));
}
}  // namespace

Task<void> WaitQueue::wait(std::function<bool()> ready) {
  {
    std::lock_guard lk(*core_->mu);
    if (ready()) co_return;
  }
  std::tuple<error_code> r = co_await park(core_, ready);
  if (std::get<0>(r)) throw boost::system::system_error(std::get<0>(r));
}

void WaitQueue::wake_one_locked(Wakes& later) {
  if (core_->waiters.empty()) return;
  core_->waiters.front()->parked->begin_wake();
  later.woken_.push_back(std::move(core_->waiters.front()));
  core_->waiters.pop_front();
}

void WaitQueue::wake_all_locked(Wakes& later) {
  for (auto& w : core_->waiters) {
    w->parked->begin_wake();
    later.woken_.push_back(std::move(w));
  }
  core_->waiters.clear();
}

void run_to_completion(asio::io_context& ctx, unsigned threads, Task<void> main) {
  ctx.restart();
  // Keeps run() going while the main task is parked on something another
  // thread will wake.
  auto guard = asio::make_work_guard(ctx);
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(ctx, std::move(main), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    guard.reset();
    ctx.stop();
  });
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads; ++i) extra.emplace_back([&ctx] { ctx.run(); });
  ctx.run();
  for (auto& t : extra) t.join();
  (void)done;
  if (failure) std::rethrow_exception(failure);
}

[[noreturn]] void throw_operation_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {
// The operations start at once on the current executor. They must not be
// posted to start later: Asio 1.81 ends the program when a spawned coroutine
// is cancelled before its first step.
Task<std::pair<std::size_t, std::exception_ptr>> race_here(std::vector<Task<void>> ops) {
  auto ex = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(ex, std::declval<Task<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(ops.size());
  for (auto& op : ops) spawned.push_back(asio::co_spawn(ex, std::move(op), asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t winner = order.at(0);
  co_return std::pair{winner, errors[winner]};
}

bool is_strand(const asio::any_io_executor& ex) {
  return ex.target<asio::strand<asio::io_context::executor_type>>() ||
         ex.target<asio::strand<asio::any_io_executor>>();
}
}  // namespace

Task<std::pair<std::size_t, std::exception_ptr>> race(std::vector<Task<void>> ops) {
  // The winner's end cancels the losers at once, on the winner's thread: a
  // loser running meanwhile on another thread would have its cancellation
  // handler (a timer's, say) called while it replaces or frees it. On one
  // strand the operations and their cancellation take turns: the caller's,
  // or a new one, started from within so that the operations still start
  // at once.
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) co_return co_await race_here(std::move(ops));
  co_return co_await asio::co_spawn(asio::make_strand(ex), race_here(std::move(ops)), asio::use_awaitable);
}

}  // namespace detail

Runtime::Runtime(unsigned threads)
    : ctx_(std::make_unique<asio::io_context>(threads <= 1 ? 1 : static_cast<int>(threads))),
      threads_(threads == 0 ? 1 : threads) {}

Runtime::~Runtime() = default;

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  co_await t.async_wait(asio::use_awaitable);
}

void Notify::notify_one() {
  detail::Wakes wakes;
  std::lock_guard lk(q_.mutex());
  permit_ = true;
  q_.wake_one_locked(wakes);
}

void Notify::notify_all() {
  detail::Wakes wakes;
  std::lock_guard lk(q_.mutex());
  ++generation_;
  q_.wake_all_locked(wakes);
}

Task<Notified> Notify::wait() {
  std::uint64_t gen;
  {
    std::lock_guard lk(q_.mutex());
    gen = generation_;
  }
  for (;;) {
    auto cancel_state = co_await asio::this_coro::cancellation_state;
    {
      detail::Wakes wakes;
      std::lock_guard lk(q_.mutex());
      if (detail::cancel_requested(cancel_state)) {
        // We may have been the waiter woken for the permit: hand the wake on.
        if (permit_) q_.wake_one_locked(wakes);
        detail::throw_operation_aborted();
      }
      if (generation_ != gen) co_return Notified();
      if (permit_) {
        permit_ = false;
        co_return Notified(this);
      }
    }
    co_await q_.wait([&] { return generation_ != gen || permit_; });
  }
}

void Notify::restore_permit() {
  detail::Wakes wakes;
  std::lock_guard lk(q_.mutex());
  permit_ = true;
  q_.wake_one_locked(wakes);
}

Task<void> wait_cancelled(CancelToken token) {
  if (token.is_cancelled()) co_return;
  detail::WaitQueue q;
  auto reg = token.on_cancel([&q] {
    detail::Wakes wakes;
    std::lock_guard lk(q.mutex());
    q.wake_all_locked(wakes);
  });
  while (!token.is_cancelled()) co_await q.wait([&] { return token.is_cancelled(); });
}

}  // namespace pemvo::base
