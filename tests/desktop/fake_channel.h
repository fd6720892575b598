// A page channel that records what it is sent and can stop taking messages
// or pretend that the page has stopped reading (it then keeps what the
// messages hold of a budget until the page reads again).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "main/page_channel.h"

namespace pemvo::desktop::testing {

class FakeChannel : public PageChannel {
 public:
  using Message = std::variant<std::string, std::vector<uint8_t>>;

  bool send_text(std::string text, Held held) override { return put(std::move(text), std::move(held)); }
  bool send_text_parts(std::vector<std::string> parts, Held held) override {
    std::string text;
    for (const auto& p : parts) text += p;
    return put(std::move(text), std::move(held));
  }
  bool send_binary(std::vector<uint8_t> bytes, Held held) override {
    return put(std::move(bytes), std::move(held));
  }
  size_t unsent_bytes() const override {
    std::lock_guard lk(mu_);
    return unsent_;
  }

  void when_at_most(size_t bytes, std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      waiter_ = {bytes, std::move(fn)};
    }
    wake();
  }

  void set_unsent(size_t n) {
    {
      std::lock_guard lk(mu_);
      unsent_ = n;
    }
    wake();
  }
  // From now on what is sent counts as unsent, as when the page stops
  // reading; until read_again(), when it has taken everything.
  void stall() {
    std::lock_guard lk(mu_);
    stalled_ = true;
  }
  void read_again() {
    std::vector<Held> taken;
    {
      std::lock_guard lk(mu_);
      stalled_ = false;
      unsent_ = 0;
      taken.swap(held_);
    }
    taken.clear();
    wake();
  }
  void refuse() {
    std::lock_guard lk(mu_);
    refusing_ = true;
  }
  // Waits (events, not pauses) until `n` messages have arrived.
  std::vector<Message> wait_for(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return messages_.size() >= n; });
    return messages_;
  }
  std::vector<Message> messages() const {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  bool put(Message m, Held held) {
    std::lock_guard lk(mu_);
    if (refusing_) return false;
    if (stalled_) {
      unsent_ += std::visit([](const auto& v) { return v.size(); }, m);
      held_.push_back(std::move(held));  // the page has not taken it
    }
    messages_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  // Runs the waiter whose wish is met.
  void wake() {
    const size_t now = unsent_bytes();
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (!waiter_.second || now > waiter_.first) return;
      fn = std::exchange(waiter_, {}).second;
    }
    fn();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  size_t unsent_ = 0;
  bool refusing_ = false;
  bool stalled_ = false;
  std::vector<Held> held_;
  std::pair<size_t, std::function<void()>> waiter_;
};

}  // namespace pemvo::desktop::testing
