// Small async helpers on Asio C++20 coroutines: a run time that drives one
// top-level coroutine to completion, a bounded channel whose close keeps
// what was already sent, a oneshot, a notify, select over several
// operations and a timeout.
//
// Everything here is safe to use from several threads and io_contexts: a
// parked coroutine is always resumed on its own executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pemvo::base {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

// Coroutines parked until someone wakes them. The owner keeps its own state
// under mutex(), so that checking the state and parking happen atomically.
class WaitQueue {
 public:
  WaitQueue();
  // Several queues may share one mutex, so that one lock covers an owner's
  // whole state (a channel's senders and receivers).
  explicit WaitQueue(std::shared_ptr<std::mutex> mu);
  ~WaitQueue();
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  std::mutex& mutex();
  // Parks the calling coroutine unless `ready()`, run with mutex() held,
  // returns true. Returns after a wake-up or at once; callers check their
  // state again. When the awaiting operation itself is cancelled (the losing
  // side of a select) it throws system_error(operation_aborted).
  Task<void> wait(std::function<bool()> ready);
  // Both with mutex() held.
  void wake_one_locked();
  void wake_all_locked();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

template <typename T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

void run_to_completion(boost::asio::io_context& ctx, unsigned threads, Task<void> main);

}  // namespace detail

// An io_context run by `threads` threads while block_on runs (1: only the
// calling thread). Tasks spawned on it and still pending when block_on
// returns stay parked; destroying the run time destroys them.
class Runtime {
 public:
  explicit Runtime(unsigned threads = 1);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return *ctx_; }
  boost::asio::any_io_executor executor() { return ctx_->get_executor(); }
  unsigned threads() const { return threads_; }

  // Runs `main` to completion and returns its result; an exception escaping
  // it is rethrown here.
  template <typename T>
  T block_on(Task<T> main) {
    std::optional<detail::Value<T>> out;
    detail::run_to_completion(*ctx_, threads_, store(std::move(main), out));
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

 private:
  template <typename T>
  static Task<void> store(Task<T> main, std::optional<detail::Value<T>>& out) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(main);
      out.emplace();
    } else {
      auto v = co_await std::move(main);
      out.emplace(std::move(v));
    }
  }
  std::unique_ptr<boost::asio::io_context> ctx_;
  unsigned threads_;
};

// Waits `d` on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {

// Runs every operation at once on the current executor; the first to finish
// wins, the others are cancelled and awaited. Returns the winner's index and
// rethrows the winner's exception. Kept out of line so that includers do not
// compile Asio's parallel group.
Task<std::size_t> race(std::vector<Task<void>> ops);

template <typename T>
Task<void> run_into(Task<T> op, std::optional<Value<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(op));
  }
}

}  // namespace detail

// Runs every operation at once; the first to finish wins, the others are
// cancelled and awaited. Returns the winner's index and value (void results
// become std::monostate). An exception from the winner is rethrown.
template <typename... T>
Task<std::variant<detail::Value<T>...>> select(Task<T>... ops) {
  using Out = std::variant<detail::Value<T>...>;
  // One slot per operation, filled by the operation that finished; they
  // outlive every run because race() awaits the cancelled ones too.
  std::tuple<std::optional<detail::Value<T>>...> slots;
  std::vector<Task<void>> runs;
  runs.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (runs.push_back(detail::run_into(std::move(ops), std::get<I>(slots))), ...);
  }(std::index_sequence_for<T...>{});
  const std::size_t winner = co_await detail::race(std::move(runs));
  std::optional<Out> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == winner ? (void)out.emplace(std::in_place_index<I>, std::move(*std::get<I>(slots)))
                  : void()),
     ...);
  }(std::index_sequence_for<T...>{});
  co_return std::move(*out);
}

// The operation's value, or nullopt when `d` passed first (the operation is
// then cancelled). For a void operation: whether it finished in time.
template <typename T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    std::chrono::steady_clock::duration d, Task<T> op) {
  auto r = co_await select(std::move(op), sleep_for(d));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }
}

// Wakes waiting tasks. notify_one wakes one waiter, or when none waits,
// leaves one permit that the next wait() consumes at once; notify_all wakes
// every task waiting at that moment and leaves no permit.
class Notify {
 public:
  void notify_one();
  void notify_all();
  Task<void> wait();

 private:
  detail::WaitQueue q_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
};

enum class TrySend { Sent, Full, Closed };

// A bounded multi-producer multi-consumer queue. Copies share the channel.
// close() means "no more sends": receivers still get everything sent before
// it, then see the end (nullopt).
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : s_(std::make_shared<State>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }

  template <typename U>
  TrySend try_send(U&& value) {
    std::lock_guard lk(*s_->mu);
    if (s_->closed) return TrySend::Closed;
    if (s_->items.size() >= s_->capacity) return TrySend::Full;
    s_->items.emplace_back(std::forward<U>(value));
    s_->receivers.wake_one_locked();
    return TrySend::Sent;
  }

  // Waits for room; false (value dropped) when the channel is closed.
  Task<bool> send(T value) {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lk(*s->mu);
        if (s->closed) co_return false;
        if (s->items.size() < s->capacity) {
          s->items.push_back(std::move(value));
          s->receivers.wake_one_locked();
          co_return true;
        }
      }
      co_await s->senders.wait([&] { return s->closed || s->items.size() < s->capacity; });
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(*s_->mu);
    return pop_locked(*s_);
  }

  // The next value; nullopt once the channel is closed and drained.
  Task<std::optional<T>> receive() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lk(*s->mu);
        if (auto v = pop_locked(*s)) co_return v;
        if (s->closed) co_return std::nullopt;
      }
      co_await s->receivers.wait([&] { return s->closed || !s->items.empty(); });
    }
  }

  void close() {
    std::lock_guard lk(*s_->mu);
    s_->closed = true;
    s_->receivers.wake_all_locked();
    s_->senders.wake_all_locked();
  }
  bool is_closed() const {
    std::lock_guard lk(*s_->mu);
    return s_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(*s_->mu);
    return s_->items.size();
  }

 private:
  struct State {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    detail::WaitQueue senders{mu};
    detail::WaitQueue receivers{mu};
    std::deque<T> items;
    std::size_t capacity = 1;
    bool closed = false;
  };
  static std::optional<T> pop_locked(State& s) {
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    s.senders.wake_one_locked();
    return v;
  }
  std::shared_ptr<State> s_;
};

// A single value handed from one task to another. The receiver sees
// nullopt when the sender is dropped without sending.
template <typename T>
class OneshotReceiver;

template <typename T>
struct OneshotState {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  detail::WaitQueue waiters{mu};
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
};

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    finish();
    s_ = std::move(o.s_);
    return *this;
  }
  ~OneshotSender() { finish(); }

  // False (value dropped) when the receiver is gone or a value was sent.
  bool send(T value) {
    if (!s_) return false;
    std::lock_guard lk(*s_->mu);
    if (s_->receiver_gone || s_->sender_done) return false;
    s_->value.emplace(std::move(value));
    s_->sender_done = true;
    s_->waiters.wake_all_locked();
    return true;
  }
  bool receiver_gone() const {
    std::lock_guard lk(*s_->mu);
    return s_->receiver_gone;
  }

 private:
  void finish() {
    if (!s_) return;
    std::lock_guard lk(*s_->mu);
    s_->sender_done = true;
    s_->waiters.wake_all_locked();
  }
  std::shared_ptr<OneshotState<T>> s_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lk(*s_->mu);
    s_->receiver_gone = true;
  }

  // The value, or nullopt when the sender was dropped without sending.
  Task<std::optional<T>> receive() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard lk(*s->mu);
        if (s->sender_done) co_return std::exchange(s->value, std::nullopt);
      }
      co_await s->waiters.wait([&] { return s->sender_done; });
    }
  }
  std::optional<T> try_receive() {
    std::lock_guard lk(*s_->mu);
    return std::exchange(s_->value, std::nullopt);
  }

 private:
  std::shared_ptr<OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace pemvo::base
