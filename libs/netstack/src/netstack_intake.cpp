// The stack's packet intake: a queue per sending peer under one bound over
// all, taken in turn, so that a peer flooding the stack gets its share of
// the task and no more.
#include <algorithm>

#include "netstack_internal.h"

namespace pemvo::netstack::detail {

PacketIntake::Offered PacketIntake::offer(StackPeer from, std::vector<std::uint8_t> packet) {
  // A flooding peer's further packets are dropped without the lock the
  // other peers and the stack task need.
  if (refusing_.load(std::memory_order_acquire) && refused_.load(std::memory_order_relaxed) == from) {
    return Offered::dropped;
  }
  std::lock_guard lock(mu_);
  if (closed_) return Offered::dropped;
  const auto found = queues_.find(from);
  const std::size_t held = found == queues_.end() ? 0 : found->second.size();
  if (total_ >= capacity_) {
    // Room is made at the peer holding the most, unless that is this one.
    auto longest = std::max_element(queues_.begin(), queues_.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (longest->second.size() <= held + 1) {
      refused_.store(from, std::memory_order_relaxed);
      refusing_.store(true, std::memory_order_release);
      return Offered::dropped;
    }
    longest->second.pop_back();
    --total_;
  }
  if (held == 0) turns_.push_back(from);
  queues_[from].push_back(std::move(packet));
  return ++total_ == 1 ? Offered::first : Offered::queued;
}

std::size_t PacketIntake::take(std::size_t per_peer, std::size_t budget,
                               std::vector<std::vector<std::uint8_t>>& out) {
  std::lock_guard lock(mu_);
  refusing_.store(false, std::memory_order_relaxed);
  std::size_t taken = 0;
  // A peer alone may have the whole budget.
  const std::size_t rounds = turns_.size() > 1 ? per_peer : budget;
  // One round gives each waiting peer one packet.
  for (std::size_t round = 0; round < rounds && taken < budget && !turns_.empty(); ++round) {
    for (std::size_t n = turns_.size(); n > 0 && taken < budget; --n) {
      take_one(out);
      ++taken;
    }
  }
  return total_;
}

// Every peer in turns_ has a packet waiting: making room never empties a
// queue.
void PacketIntake::take_one(std::vector<std::vector<std::uint8_t>>& out) {
  const StackPeer from = turns_.front();
  turns_.pop_front();
  auto it = queues_.find(from);
  out.push_back(std::move(it->second.front()));
  it->second.pop_front();
  --total_;
  if (it->second.empty()) {
    queues_.erase(it);
  } else {
    turns_.push_back(from);
  }
}

void PacketIntake::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queues_.clear();
  turns_.clear();
  total_ = 0;
}

}  // namespace pemvo::netstack::detail
