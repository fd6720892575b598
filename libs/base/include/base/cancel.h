// Cancellation shared by every long-lived loop of a process.
//
// A CancelToken is a handle to one shared cancelled/not-cancelled state:
// copies share it, cancelling through any copy cancels for all, and once
// cancelled it stays cancelled. `child()` makes a token that is cancelled
// with its parent but can also be cancelled on its own without touching the
// parent, so one connection can be stopped while the process keeps running.
//
// This header has no Asio in it; the coroutine wait lives in
// base/cancel_async.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace pemvo::base {

class CancelToken {
 public:
  // Runs a function once when the token is cancelled (at once, on the
  // registering thread, if it already is). Destroying the registration
  // unregisters the function; if it is running on another thread at that
  // moment, the destructor waits for it to return.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept = default;
    ~Registration();
    explicit operator bool() const { return cb_ != nullptr; }

   private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit Registration(std::unique_ptr<Callback> cb);
    std::unique_ptr<Callback> cb_;
  };

  // A new, not cancelled state.
  CancelToken();

  // Copies share the state (clone = copy).
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;
  CancelToken(CancelToken&&) noexcept = default;
  CancelToken& operator=(CancelToken&&) noexcept = default;
  CancelToken clone() const { return *this; }

  // Cancels this state and, through them, every child; wakes every waiter.
  // Safe from any thread; later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled when this one is (or at once if this one already is);
  // cancelling the child leaves this token alone.
  CancelToken child() const;

  // Blocks the calling thread until the token is cancelled.
  void wait() const;
  // Blocks at most `timeout`; returns whether the token is cancelled.
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // The same state as a standard stop token, for code written against it.
  std::stop_token stop_token() const;

  // True when both handles share one state.
  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace pemvo::base
