// A page channel that records what it is sent and can stop taking messages
// or pretend that the page has stopped reading.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "main/page_channel.h"

namespace pemvo::desktop::testing {

class FakeChannel : public PageChannel {
 public:
  using Message = std::variant<std::string, std::vector<uint8_t>>;

  bool send_text(std::string text) override { return put(std::move(text)); }
  bool send_binary(std::vector<uint8_t> bytes) override { return put(std::move(bytes)); }
  size_t unsent_bytes() const override {
    std::lock_guard lk(mu_);
    return unsent_;
  }

  void set_unsent(size_t n) {
    std::lock_guard lk(mu_);
    unsent_ = n;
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
  bool put(Message m) {
    std::lock_guard lk(mu_);
    if (refusing_) return false;
    messages_.push_back(std::move(m));
    cv_.notify_all();
    return true;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  size_t unsent_ = 0;
  bool refusing_ = false;
};

}  // namespace pemvo::desktop::testing
