#include "wg/flow_table.h"

namespace pemvo::wg {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h ^= w;
  h *= 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

}  // namespace

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  IpAddrHash ah;
  std::uint64_t h = mix(ah(k.src), ah(k.dst));
  return static_cast<std::size_t>(
      mix(h, static_cast<std::uint64_t>(k.src_port) << 24 | static_cast<std::uint64_t>(k.dst_port) << 8 | k.protocol));
}

void FlowTable::record(const FlowKey& key, const Key32& peer, TimePoint deadline) {
  if (const auto found = index_.find(key); found != index_.end()) {
    const auto it = found->second;
    it->deadline = deadline;
    order_.splice(order_.end(), order_, it);
    auto& mine = by_peer_.at(it->peer);
    mine.splice(mine.end(), mine, it->peer_pos);
    return;
  }
  auto& mine = by_peer_[peer];
  if (mine.size() >= limits_.per_peer) {
    erase(mine.front());
  } else if (index_.size() >= limits_.total) {
    erase(order_.begin());
  }
  auto& list = by_peer_[peer];  // the erase above may have dropped it
  const auto it = order_.insert(order_.end(), Entry{key, peer, deadline, {}});
  it->peer_pos = list.insert(list.end(), it);
  index_.emplace(key, it);
}

std::optional<TimePoint> FlowTable::deadline(const FlowKey& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second->deadline;
}

void FlowTable::purge(TimePoint now) {
  for (std::size_t n = 0; n < limits_.purge_batch && !order_.empty() && order_.front().deadline <= now; ++n)
    erase(order_.begin());
}

void FlowTable::clear() {
  index_.clear();
  by_peer_.clear();
  order_.clear();
}

std::size_t FlowTable::size_of(const Key32& peer) const {
  const auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second.size();
}

void FlowTable::erase(Order::iterator it) {
  index_.erase(it->key);
  const auto mine = by_peer_.find(it->peer);
  mine->second.erase(it->peer_pos);
  if (mine->second.empty()) by_peer_.erase(mine);
  order_.erase(it);
}

}  // namespace pemvo::wg
