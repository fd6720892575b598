/*
 * Supplies time and random bytes, each from the system or from a source the program controls. A
 * relative sleep becomes an absolute steady deadline, which the real clock gives to an asio timer
 * and the fake clock waits out on a queue until its own time gets there. The fake clock's mutex
 * guards its two times and its list of sleepers, while the queue has a separate mutex. The random
 * helpers draw their bytes through fill().
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/random.h"

namespace pemvo::base {

// Floor rounds towards the past even before the epoch: half a second before it gives -1, not 0.
std::int64_t Clock::unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}
std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point SystemClock::steady_now() const { return std::chrono::steady_clock::now(); }

FakeClock::FakeClock(std::chrono::system_clock::time_point wall)
    : wall_(wall),
      steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
      wake_(std::make_unique<detail::WaitQueue>()) {}

FakeClock::~FakeClock() = default;

std::chrono::system_clock::time_point FakeClock::wall_now() const {
  std::lock_guard lk(mu_);
  return wall_;
}
std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lk(mu_);
  return steady_;
}
// Both times move before anyone is woken, so a sleeper that rechecks its deadline sees the new
// time.
void FakeClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Declared before the lock, so it is destroyed after the queue's mutex is released.
  detail::Wakes wakes;
  std::lock_guard lk(wake_->mutex());
  wake_->wake_all_locked(wakes);
}

std::optional<std::chrono::steady_clock::time_point> FakeClock::earliest_sleep() const {
  std::lock_guard lk(mu_);
  if (sleeping_.empty()) return std::nullopt;
  return *sleeping_.begin();
}

boost::asio::awaitable<void> Clock::sleep_for(std::chrono::steady_clock::duration d) const {
  const auto deadline = steady_now() + d;
  co_await sleep_until(deadline);
}

boost::asio::awaitable<void> SystemClock::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, deadline);
  co_await t.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> FakeClock::sleep_until(std::chrono::steady_clock::time_point deadline) const {
  // Listed while parked, also when the wait loses a select and throws.
  struct Listed {
    const FakeClock& clock;
    std::multiset<std::chrono::steady_clock::time_point>::iterator at;
    ~Listed() {
      std::lock_guard lk(clock.mu_);
      clock.sleeping_.erase(at);
    }
  };
  std::unique_lock lk(mu_);
  if (steady_ >= deadline) co_return;
  Listed listed{*this, sleeping_.insert(deadline)};
  // The due check and the destructor of Listed both lock mu_, so it must be free from here on.
  lk.unlock();
  const auto due = [this, deadline] { return steady_now() >= deadline; };
  while (!due()) co_await wake_->wait(due);
}
// Steady time stays put, so sleepers are not affected.
void FakeClock::set_wall(std::chrono::system_clock::time_point wall) {
  std::lock_guard lk(mu_);
  wall_ = wall;
}

std::uint64_t Random::next_u64() {
  std::uint8_t b[8];
  fill(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

// With a bound of 10, 2^64 leaves a remainder of 6, so the top 6 values are drawn again and each
// result from 0 to 9 is equally likely. A power of two rejects nothing.
std::uint64_t Random::uniform(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Reject the top slice that would make some results more likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  for (;;) {
    std::uint64_t v = next_u64();
    if (v <= limit) return v % bound;
  }
}

std::string Random::hex(std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  fill(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

OsRandom& OsRandom::instance() {
  static OsRandom r;
  return r;
}

// getrandom may deliver fewer bytes than asked or be interrupted, hence the loop. There is no
// status to return, so other errors end the process.
void OsRandom::fill(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: errno %d\n", errno);
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

// Each step yields 8 bytes, low byte first, and unused ones are dropped: two 4-byte fills take two
// steps, one 8-byte fill takes one.
void FakeRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < out.size(); i += 8) {
    // splitmix64: a well-mixed stream from a simple counter.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    for (size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
}

}  // namespace pemvo::base
