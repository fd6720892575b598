// Injectable time. Code that schedules, backs off or stamps takes a Clock&
// so that tests can move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

namespace pemvo::base {

namespace detail {
class WaitQueue;
}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  // Calendar time (may jump when the system clock is set).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Monotonic time for timeouts and intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Whole seconds since 1970 UTC (negative before).
  std::int64_t unix_seconds() const;

  // Completes once steady_now() has reached `deadline` (at once when it
  // has). Like every wait in base it can lose a select: cancelled, it
  // throws system_error(operation_aborted) and leaves nothing behind.
  virtual boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const = 0;
  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) const;
};

// The real clocks. Stateless, so one shared instance serves everyone.
class SystemClock final : public Clock {
 public:
  static const SystemClock& instance();
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  // An Asio timer on the current executor.
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override;
};

// A clock that moves only when told. Thread safe.
class FakeClock final : public Clock {
 public:
  // Starts at `wall` (default 2025-01-01T00:00:00Z); the steady reading
  // starts at an arbitrary fixed point.
  explicit FakeClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1735689600)));
  ~FakeClock() override;
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  // Parks until advance() has moved the steady reading to `deadline`.
  boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) const override;

  // The earliest deadline a sleeper waits for now, so that a test can move
  // time exactly as far as the code under test is waiting.
  std::optional<std::chrono::steady_clock::time_point> earliest_sleep() const;

  // Moves both readings forward and wakes the sleepers whose time came.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall reading alone, as when the system clock is changed.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  mutable std::multiset<std::chrono::steady_clock::time_point> sleeping_;  // under mu_
  std::unique_ptr<detail::WaitQueue> wake_;
};

}  // namespace pemvo::base
