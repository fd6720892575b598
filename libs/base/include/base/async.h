// Small async helpers on Asio C++20 coroutines: a run time that drives one
// top-level coroutine to completion, bounded channels whose close keeps what
// was already sent (counted sender and receiver handles, and a blocking
// sender for operating-system threads), a oneshot, a notify, select over
// several operations and a timeout.
//
// Everything here is safe to use from several threads and io_contexts: a
// parked coroutine is always resumed on its own executor.
//
// Nothing is lost by the losing side of a select: a channel receive, a
// oneshot receive or a notify wait that is cancelled before it takes its item
// takes nothing, and one that had already taken it when another operation won
// has the item put back by select.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/cancel.h"

namespace pemvo::base {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

namespace detail {

struct ParkedWaiter;

// Waiters taken off their queue while the owner's lock was held; they are
// resumed when this is destroyed. Declared before that lock, so it is
// released first: a waiter on another thread would otherwise wake straight
// into the lock still held, and cost its thread a second switch.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes();

 private:
  friend class WaitQueue;
  std::vector<std::shared_ptr<ParkedWaiter>> woken_;
};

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
  // Both with mutex() held; the waiters resume once `later` is destroyed.
  void wake_one_locked(Wakes& later);
  void wake_all_locked(Wakes& later);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Whether the awaiting coroutine has been cancelled (it is the losing side
// of a select), from `co_await this_coro::cancellation_state`. An operation
// about to take an item checks this first, so that a loser woken just before
// it lost leaves the item where it is.
inline bool cancel_requested(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}
[[noreturn]] void throw_operation_aborted();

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
// Waits until the steady clock reaches `deadline` (at once when it has).
Task<void> sleep_until(std::chrono::steady_clock::time_point deadline);

// A received value (nullopt: the sender side ended), as handed out by channel
// and oneshot receives. Use it as the std::optional it is. It also knows where
// it came from, so that select can put it back when its receive lost.
template <typename T>
class Received : public std::optional<T> {
 public:
  using PutBack = void (*)(void* home, T&& value);

  Received() = default;
  Received(std::nullopt_t) {}
  Received(T value, std::weak_ptr<void> home, PutBack put_back)
      : std::optional<T>(std::move(value)), home_(std::move(home)), put_back_(put_back) {}

 private:
  friend struct detail_give_back;
  std::weak_ptr<void> home_;
  PutBack put_back_ = nullptr;
};

// What Notify::wait() hands out; a wait that took the stored permit and then
// lost a select has the permit put back by select.
class Notify;
class Notified {
 public:
  Notified() = default;

 private:
  friend class Notify;
  friend struct detail_give_back;
  explicit Notified(Notify* took_permit_of) : took_permit_of_(took_permit_of) {}
  Notify* took_permit_of_ = nullptr;
};

// Returns what the losing operations of a select took to where it came from.
struct detail_give_back {
  template <typename T>
  static void apply(Received<T>& r) {
    if (!r.has_value() || !r.put_back_) return;
    if (auto home = r.home_.lock()) r.put_back_(home.get(), std::move(*r));
    r.reset();
  }
  static void apply(Notified& n);
  template <typename T>
  static void apply(std::optional<T>& o) {
    if (o) apply(*o);
  }
  template <typename... V>
  static void apply(std::variant<V...>& v) {
    std::visit([](auto& x) { apply(x); }, v);
  }
  template <typename V>
  static void apply(V&) {}
};

namespace detail {

// Runs every operation at once on the current executor; the first to
// finish wins, the others are cancelled and awaited. Returns the
// winner's index and its exception, if it threw. Kept out of line so that
// includers do not compile Asio's parallel group.
Task<std::pair<std::size_t, std::exception_ptr>> race(std::vector<Task<void>> ops);

template <typename T>
Task<void> run_into(Task<T> op, std::optional<Value<T>>& slot) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      slot.emplace();
    } else {
      slot.emplace(co_await std::move(op));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The operation is over. Asio's co_spawn takes one more step after it,
  // which throws outside any handler (ending the program) when the operation
  // was cancelled before it ever had to wait; nothing is left to cancel.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// Runs every operation at once; the first to finish wins, the others are
// cancelled and awaited. Returns the winner's index and value (void results
// become std::monostate). An exception from the winner is rethrown. A loser
// that finished anyway gives back what it received (see Received, Notified).
// The operations run on the caller's strand, or on a new strand of the
// caller's executor when it is none, so that a loser is never cancelled from
// one thread while it runs on another.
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
  const auto raced = co_await detail::race(std::move(runs));
  const std::size_t winner = raced.first;
  const std::exception_ptr failure = raced.second;
  std::optional<Out> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          auto& slot = std::get<I>(slots);
          if (I != winner) {
            detail_give_back::apply(slot);
          } else if (!failure) {
            out.emplace(std::in_place_index<I>, std::move(*slot));
          }
        }(),
        ...);
  }(std::index_sequence_for<T...>{});
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*out);
}

namespace detail {
template <typename T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> unless_timed_out(Task<T> op, Task<void> timer) {
  auto r = co_await select(std::move(op), std::move(timer));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  }
}
}  // namespace detail

// The operation's value, or nullopt when `d` passed first (the operation is
// then cancelled). For a void operation: whether it finished in time.
template <typename T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_timeout(
    std::chrono::steady_clock::duration d, Task<T> op) {
  return detail::unless_timed_out(std::move(op), sleep_for(d));
}

// The same with a deadline, for several waits that share one.
template <typename T>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> with_deadline(
    std::chrono::steady_clock::time_point deadline, Task<T> op) {
  return detail::unless_timed_out(std::move(op), sleep_until(deadline));
}

// Wakes waiting tasks. notify_one wakes one waiter, or when none waits,
// leaves one permit that the next wait() consumes at once; notify_all wakes
// every task waiting at that moment and leaves no permit.
class Notify {
 public:
  void notify_one();
  void notify_all();
  Task<Notified> wait();

 private:
  friend struct detail_give_back;
  void restore_permit();
  detail::WaitQueue q_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
};

inline void detail_give_back::apply(Notified& n) {
  if (auto* notify = std::exchange(n.took_permit_of_, nullptr)) notify->restore_permit();
}

enum class TrySend { Sent, Full, Closed };

namespace detail {

// The state behind every handle of one bounded channel. `counted` channels
// (made by channel() and thread_bridge()) close when their last sender goes
// and refuse sends once their last receiver goes.
template <typename T>
struct ChannelState {
  ChannelState(std::size_t cap, bool counted_handles)
      : capacity(cap == 0 ? 1 : cap), counted(counted_handles) {}

  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  WaitQueue senders{mu};
  WaitQueue receivers{mu};
  // Threads blocked in ThreadSender::push (for room) and in
  // Receiver::receive_for (for an item).
  std::condition_variable room;
  std::condition_variable arrived;
  std::size_t threads_wanting_room = 0;
  std::size_t threads_wanting_items = 0;
  std::deque<T> items;
  const std::size_t capacity;
  const bool counted;
  bool closed = false;
  std::size_t sender_handles = 0;
  std::size_t receiver_handles = 0;

  // The following run with *mu held.
  bool full_locked() const { return items.size() >= capacity; }
  template <typename U>
  void push_locked(U&& value, Wakes& later) {
    items.emplace_back(std::forward<U>(value));
    receivers.wake_one_locked(later);
    if (threads_wanting_items > 0) arrived.notify_one();
  }
  std::optional<T> pop_locked(Wakes& later) {
    if (items.empty()) return std::nullopt;
    std::optional<T> v(std::move(items.front()));
    items.pop_front();
    senders.wake_one_locked(later);
    if (threads_wanting_room > 0) room.notify_one();
    return v;
  }
  void close_locked(Wakes& later) {
    closed = true;
    receivers.wake_all_locked(later);
    senders.wake_all_locked(later);
    room.notify_all();
    arrived.notify_all();
  }

  // Blocks the calling thread on `cv` until `done()` (checked with the lock
  // held), `deadline` or the cancellation of `stop`; returns done().
  // `wake_on_stop` belongs to the caller and is declared before the lock:
  // dropping a registration waits for a running callback, and the callback
  // takes *mu, so it must be dropped with the lock released.
  template <typename Done>
  bool block_until(std::unique_lock<std::mutex>& lk, CancelToken::Registration& wake_on_stop,
                   std::condition_variable& cv, std::size_t& waiting, std::chrono::steady_clock::time_point deadline,
                   const CancelToken* stop, Done done) {
    for (;;) {
      if (done()) return true;
      if (stop && stop->is_cancelled()) return false;
      if (stop && !wake_on_stop) {
        // It may run at once, so never with the lock held.
        lk.unlock();
        wake_on_stop = stop->on_cancel([this, &cv] {
          std::lock_guard g(*mu);
          cv.notify_all();
        });
        lk.lock();
        continue;
      }
      ++waiting;
      const bool timed_out = cv.wait_until(lk, deadline) == std::cv_status::timeout;
      --waiting;
      if (timed_out) return done();
    }
  }

  template <typename U>
  TrySend try_send(U&& value) {
    Wakes wakes;
    std::lock_guard lk(*mu);
    if (closed) return TrySend::Closed;
    if (full_locked()) return TrySend::Full;
    push_locked(std::forward<U>(value), wakes);
    return TrySend::Sent;
  }

  static Task<bool> send(std::shared_ptr<ChannelState> s, T value) {
    for (;;) {
      {
        Wakes wakes;
        std::lock_guard lk(*s->mu);
        if (s->closed) co_return false;
        if (!s->full_locked()) {
          s->push_locked(std::move(value), wakes);
          co_return true;
        }
      }
      co_await s->senders.wait([&] { return s->closed || !s->full_locked(); });
    }
  }

  // Blocks the calling thread until there is room; false (value dropped)
  // once the channel is closed or `stop` is cancelled.
  bool push_blocking(T value, const CancelToken* stop) {
    CancelToken::Registration wake_on_stop;  // dropped after the lock is released
    Wakes wakes;
    std::unique_lock lk(*mu);
    const bool room_or_closed = block_until(lk, wake_on_stop, room, threads_wanting_room,
                                            std::chrono::steady_clock::time_point::max(),
                                            stop, [&] { return closed || !full_locked(); });
    if (!room_or_closed || closed) return false;
    push_locked(std::move(value), wakes);
    return true;
  }

  // Blocks the calling thread for the next item: nullopt at the end, after
  // `timeout` or once `stop` is cancelled.
  std::optional<T> receive_blocking(std::chrono::steady_clock::duration timeout, const CancelToken* stop) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + timeout;
    CancelToken::Registration wake_on_stop;  // dropped after the lock is released
    Wakes wakes;
    std::unique_lock lk(*mu);
    if (!block_until(lk, wake_on_stop, arrived, threads_wanting_items, deadline, stop,
                     [&] { return closed || !items.empty(); }))
      return std::nullopt;
    return pop_locked(wakes);
  }

  std::optional<T> try_receive() {
    Wakes wakes;
    std::lock_guard lk(*mu);
    return pop_locked(wakes);
  }

  static Task<Received<T>> receive(std::shared_ptr<ChannelState> s) {
    for (;;) {
      auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
      {
        Wakes wakes;
        std::lock_guard lk(*s->mu);
        if (detail::cancel_requested(cancel_state)) {
          // We may have been the receiver woken for an item: hand the wake on.
          if (!s->items.empty()) s->receivers.wake_one_locked(wakes);
          throw_operation_aborted();
        }
        if (auto v = s->pop_locked(wakes)) co_return Received<T>(std::move(*v), s, &put_back);
        if (s->closed) co_return std::nullopt;
      }
      co_await s->receivers.wait([&] { return s->closed || !s->items.empty(); });
    }
  }

  // Where a receive that lost a select returns its item: the front of the
  // queue, unless every receiver is gone.
  static void put_back(void* home, T&& value) {
    auto* s = static_cast<ChannelState*>(home);
    Wakes wakes;
    std::lock_guard lk(*s->mu);
    if (s->counted && s->receiver_handles == 0) return;
    s->items.push_front(std::move(value));
    s->receivers.wake_one_locked(wakes);
    if (s->threads_wanting_items > 0) s->arrived.notify_one();
  }

  void close() {
    Wakes wakes;
    std::lock_guard lk(*mu);
    close_locked(wakes);
  }

  void add_handle(bool sender) {
    std::lock_guard lk(*mu);
    ++(sender ? sender_handles : receiver_handles);
  }
  void drop_handle(bool sender) {
    std::deque<T> dropped;  // destroyed after the lock is released
    Wakes wakes;
    std::lock_guard lk(*mu);
    auto& n = sender ? sender_handles : receiver_handles;
    if (--n > 0) return;
    close_locked(wakes);
    if (!sender) dropped.swap(items);  // nobody can receive them any more
  }
};

// A counted handle: copies count as one more sender or receiver.
template <typename T, bool kSender>
class ChannelHandle {
 public:
  // No channel: sends fail, receives see the end.
  ChannelHandle() = default;
  ChannelHandle(const ChannelHandle& o) : s_(o.s_) {
    if (s_) s_->add_handle(kSender);
  }
  ChannelHandle(ChannelHandle&& o) noexcept = default;
  ChannelHandle& operator=(const ChannelHandle& o) {
    if (this != &o) *this = ChannelHandle(o);
    return *this;
  }
  ChannelHandle& operator=(ChannelHandle&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~ChannelHandle() { release(); }

  // No more sends, from any sender; receivers still get what was queued.
  void close() {
    if (s_) s_->close();
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(*s_->mu);
    return s_->closed;
  }
  // Items waiting to be received.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(*s_->mu);
    return s_->items.size();
  }

 protected:
  explicit ChannelHandle(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) { s_->add_handle(kSender); }
  void release() {
    if (auto s = std::move(s_)) s->drop_handle(kSender);
  }
  std::shared_ptr<ChannelState<T>> s_;
};

}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
class ThreadSender;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <typename T>
std::pair<ThreadSender<T>, Receiver<T>> thread_bridge(std::size_t capacity);

// The sending end of a channel made by channel(). Copies are further
// senders; when the last one is destroyed the channel closes and the
// receivers see the end once they have taken what is queued.
template <typename T>
class Sender : public detail::ChannelHandle<T, true> {
 public:
  // Sent, Full, or Closed once the channel is closed or every receiver gone.
  template <typename U>
  TrySend try_send(U&& value) {
    if (!this->s_) return TrySend::Closed;
    return this->s_->try_send(std::forward<U>(value));
  }
  // Waits for room; false (value dropped) once closed or every receiver gone.
  Task<bool> send(T value) {
    if (!this->s_) return closed_send();
    return detail::ChannelState<T>::send(this->s_, std::move(value));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  using detail::ChannelHandle<T, true>::ChannelHandle;
  static Task<bool> closed_send() { co_return false; }
};

// The sending end of a bridge made by thread_bridge(), for an
// operating-system thread: pushes block the thread (or drop the value), the
// receiver is awaited by a coroutine. Copies are further senders.
template <typename T>
class ThreadSender : public detail::ChannelHandle<T, true> {
 public:
  // Waits for room; false (value dropped) once closed or the receiver gone.
  bool push(T value) { return this->s_ && this->s_->push_blocking(std::move(value), nullptr); }
  // The same, and false once `stop` is cancelled, which also ends the wait.
  bool push(T value, const CancelToken& stop) {
    return this->s_ && this->s_->push_blocking(std::move(value), &stop);
  }
  // Never waits: a full queue drops the value (Full).
  template <typename U>
  TrySend try_push(U&& value) {
    if (!this->s_) return TrySend::Closed;
    return this->s_->try_send(std::forward<U>(value));
  }

 private:
  friend std::pair<ThreadSender<T>, Receiver<T>> thread_bridge<T>(std::size_t);
  using detail::ChannelHandle<T, true>::ChannelHandle;
};

// The receiving end. Copies are further receivers (each item goes to one of
// them); when the last one is destroyed, queued items are dropped, every send
// reports closed and blocked senders wake.
template <typename T>
class Receiver : public detail::ChannelHandle<T, false> {
 public:
  // The next item; nullopt once the channel is closed and drained.
  Task<Received<T>> receive() {
    if (!this->s_) return ended();
    return detail::ChannelState<T>::receive(this->s_);
  }
  std::optional<T> try_receive() { return this->s_ ? this->s_->try_receive() : std::nullopt; }
  // For a consumer that is a thread: blocks it for the next item; nullopt
  // at the end, after `timeout`, or once `stop` (when given) is cancelled.
  std::optional<T> receive_for(std::chrono::steady_clock::duration timeout, const CancelToken* stop = nullptr) {
    return this->s_ ? this->s_->receive_blocking(timeout, stop) : std::nullopt;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend std::pair<ThreadSender<T>, Receiver<T>> thread_bridge<T>(std::size_t);
  using detail::ChannelHandle<T, false>::ChannelHandle;
  static Task<Received<T>> ended() { co_return std::nullopt; }
};

// A bounded channel between tasks (capacity 0 counts as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, true);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A bounded channel from operating-system threads to tasks.
template <typename T>
std::pair<ThreadSender<T>, Receiver<T>> thread_bridge(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, true);
  return {ThreadSender<T>(s), Receiver<T>(s)};
}

// A bounded multi-producer multi-consumer queue without counted handles.
// Copies share the channel; it ends only through close(), which means "no
// more sends": receivers still get everything sent before it, then see the
// end (nullopt). New code uses channel() instead.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : s_(std::make_shared<State>(capacity, false)) {}

  template <typename U>
  TrySend try_send(U&& value) {
    return s_->try_send(std::forward<U>(value));
  }
  // Waits for room; false (value dropped) when the channel is closed.
  Task<bool> send(T value) { return State::send(s_, std::move(value)); }
  std::optional<T> try_receive() { return s_->try_receive(); }
  // The next value; nullopt once the channel is closed and drained.
  Task<Received<T>> receive() { return State::receive(s_); }

  void close() { s_->close(); }
  bool is_closed() const {
    std::lock_guard lk(*s_->mu);
    return s_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(*s_->mu);
    return s_->items.size();
  }

 private:
  using State = detail::ChannelState<T>;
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

  // Where a receive that lost a select returns the value.
  static void put_back(void* home, T&& v) {
    auto* s = static_cast<OneshotState*>(home);
    detail::Wakes wakes;
    std::lock_guard lk(*s->mu);
    s->value.emplace(std::move(v));
    s->waiters.wake_all_locked(wakes);
  }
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
    detail::Wakes wakes;
    std::lock_guard lk(*s_->mu);
    if (s_->receiver_gone || s_->sender_done) return false;
    s_->value.emplace(std::move(value));
    s_->sender_done = true;
    s_->waiters.wake_all_locked(wakes);
    return true;
  }
  bool receiver_gone() const {
    std::lock_guard lk(*s_->mu);
    return s_->receiver_gone;
  }

 private:
  void finish() {
    if (!s_) return;
    detail::Wakes wakes;
    std::lock_guard lk(*s_->mu);
    s_->sender_done = true;
    s_->waiters.wake_all_locked(wakes);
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
  Task<Received<T>> receive() {
    auto s = s_;
    for (;;) {
      auto cancel_state = co_await boost::asio::this_coro::cancellation_state;
      {
        std::lock_guard lk(*s->mu);
        if (detail::cancel_requested(cancel_state)) detail::throw_operation_aborted();
        if (s->sender_done) {
          if (!s->value) co_return std::nullopt;
          T v = std::move(*s->value);
          s->value.reset();
          co_return Received<T>(std::move(v), s, &OneshotState<T>::put_back);
        }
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
