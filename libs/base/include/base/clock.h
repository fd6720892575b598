// Injectable time. Code that schedules, backs off or stamps takes a Clock&
// so that tests can move time by hand instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace pemvo::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Calendar time (may jump when the system clock is set).
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Monotonic time for timeouts and intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // Whole seconds since 1970 UTC (negative before).
  std::int64_t unix_seconds() const;
};

// The real clocks. Stateless, so one shared instance serves everyone.
class SystemClock final : public Clock {
 public:
  static const SystemClock& instance();
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
};

// A clock that moves only when told. Thread safe.
class FakeClock final : public Clock {
 public:
  // Starts at `wall` (default 2025-01-01T00:00:00Z); the steady reading
  // starts at an arbitrary fixed point.
  explicit FakeClock(std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point(
                         std::chrono::seconds(1735689600)));
  std::chrono::system_clock::time_point wall_now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Moves both readings forward.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall reading alone, as when the system clock is changed.
  void set_wall(std::chrono::system_clock::time_point wall);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace pemvo::base
