/*
 * Remembers flows with a deadline, bounded in total and per peer. Each entry lives in the index
 * and is threaded through two lists, one over all flows and one for its peer, both ordered from
 * least to most recently recorded. Eviction and purging therefore take the list head without a
 * search. The lists hold raw pointers, so both maps must keep their elements in place as they
 * grow.
 */
#include "wg/flow_table.h"

#include "hash_mix.h"

namespace pemvo::wg {

std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
  IpAddrHash ah;
  std::uint64_t h = hash_mix(ah(k.src), ah(k.dst));
  return static_cast<std::size_t>(
      hash_mix(h, static_cast<std::uint64_t>(k.src_port) << 24 | static_cast<std::uint64_t>(k.dst_port) << 8 | k.protocol));
}

void FlowTable::push_back(List& list, Entry* e, Links Entry::*links) {
  (e->*links).prev = list.tail;
  (e->*links).next = nullptr;
  if (list.tail) {
    (list.tail->*links).next = e;
  } else {
    list.head = e;
  }
  list.tail = e;
  ++list.size;
}

void FlowTable::unlink(List& list, Entry* e, Links Entry::*links) {
  Links& l = e->*links;
  if (l.prev) {
    (l.prev->*links).next = l.next;
  } else {
    list.head = l.next;
  }
  if (l.next) {
    (l.next->*links).prev = l.prev;
  } else {
    list.tail = l.prev;
  }
  l = {};
  --list.size;
}

void FlowTable::record(const FlowKey& key, const Key32& peer, TimePoint deadline) {
  if (const auto found = index_.find(key); found != index_.end()) {
    Entry* e = &found->second;
    // Moving the entry to both tails keeps the lists in recording order; purge relies on callers
    // passing deadlines that do not go backwards.
    e->deadline = deadline;
    unlink(all_, e, &Entry::all);
    push_back(all_, e, &Entry::all);
    unlink(*e->peer_list, e, &Entry::mine);
    push_back(*e->peer_list, e, &Entry::mine);
    return;
  }
  // A peer at its limit loses its own oldest flow, not another peer's. That also frees a place in
  // the total, so one eviction is enough.
  if (const auto mine = by_peer_.find(peer); mine != by_peer_.end() && mine->second.size >= limits_.per_peer) {
    erase(mine->second.head);
  } else if (index_.size() >= limits_.total) {
    erase(all_.head);
  }
  // Taken only after the eviction, because erase drops a peer's list once it is empty, as with a
  // limit of 1.
  List& list = by_peer_[peer];
  auto [it, inserted] = index_.try_emplace(key);
  Entry* e = &it->second;
  e->key = &it->first;
  e->deadline = deadline;
  e->peer = peer;
  e->peer_list = &list;
  push_back(all_, e, &Entry::all);
  push_back(list, e, &Entry::mine);
}

std::optional<TimePoint> FlowTable::deadline(const FlowKey& key) const {
  const auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second.deadline;
}

void FlowTable::purge(TimePoint now) {
  for (std::size_t n = 0; n < limits_.purge_batch && all_.head && all_.head->deadline <= now; ++n) erase(all_.head);
}

void FlowTable::clear() {
  index_.clear();
  by_peer_.clear();
  all_ = {};
}

std::size_t FlowTable::size_of(const Key32& peer) const {
  const auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second.size;
}

void FlowTable::erase(Entry* e) {
  unlink(all_, e, &Entry::all);
  unlink(*e->peer_list, e, &Entry::mine);
  if (e->peer_list->size == 0) by_peer_.erase(e->peer);
  // Last, since this destroys the entry that e points to.
  index_.erase(*e->key);
}

}  // namespace pemvo::wg
