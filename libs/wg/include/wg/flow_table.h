// The flows this node opened towards peers, so that their replies pass the
// inbound filter. A peer decides how many packets the node emits towards it
// (every SYN to a closed port earns a reset), so the table is capped per
// peer and in all, the least recently used entry going first, and expired
// entries leave in small batches so that no caller holds the table long.
// Not thread safe: the router keeps it under a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "wg/ip.h"
#include "wg/tunnel.h"

namespace pemvo::wg {

struct FlowKey {
  std::uint16_t src_port = 0;
  IpAddr src;
  IpAddr dst;
  std::uint8_t protocol = 0;
  std::uint16_t dst_port = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

struct FlowLimits {
  std::size_t per_peer = 8192;
  std::size_t total = 32768;
  // Expired entries removed by one purge call at most.
  std::size_t purge_batch = 16;
};

class FlowTable {
 public:
  explicit FlowTable(FlowLimits limits = {}) : limits_(limits) {}
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;

  // Records `key` for the peer it was sent to, or moves its deadline; over
  // a cap the least recently recorded entry of that peer, or else of the
  // whole table, makes room. Deadlines are expected to grow with each call.
  void record(const FlowKey& key, const Key32& peer, TimePoint deadline);
  // The entry's deadline, expired or not.
  std::optional<TimePoint> deadline(const FlowKey& key) const;
  // Removes up to one batch of entries whose deadline is at or before now.
  void purge(TimePoint now);
  void clear();

  std::size_t size() const { return index_.size(); }
  std::size_t size_of(const Key32& peer) const;
  bool empty() const { return index_.empty(); }

 private:
  // Each entry sits in two lists, least recently recorded first: the whole
  // table's and its peer's. The links live in the entry itself, so that a
  // flow costs one allocation.
  struct Entry;
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
    std::size_t size = 0;
  };
  struct Links {
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };
  struct Entry {
    const FlowKey* key = nullptr;
    TimePoint deadline{};
    List* peer_list = nullptr;
    Key32 peer{};
    Links all, mine;
  };
  static void push_back(List& list, Entry* e, Links Entry::*links);
  static void unlink(List& list, Entry* e, Links Entry::*links);
  void erase(Entry* e);

  FlowLimits limits_;
  std::unordered_map<FlowKey, Entry, FlowKeyHash> index_;
  List all_;
  std::map<Key32, List> by_peer_;
};

}  // namespace pemvo::wg
