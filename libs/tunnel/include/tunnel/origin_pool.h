// Idle connections to local web origins, kept by the HTTP ingress for the
// next request to the same origin.
//
// No Asio here: the connections themselves are in tunnel/origin.h.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tunnel/messages.h"
#include "tunnel/timing.h"

namespace pemvo::tunnel {

// Everything of a rule that decides where and how its origin is reached. A
// connection is reused only for a rule with the same key, so a replaced rule
// never sends its requests to the old origin.
struct OriginKey {
  int64_t id = 0;
  std::string service;
  bool origin_https = false;
  bool no_tls_verify = false;
  std::string origin_server_name;
  auto operator<=>(const OriginKey&) const = default;
};

OriginKey origin_key(const HttpRule& rule);

class OriginConnection;

// Lists of idle connections per origin, most recently returned last, under
// one lock that is held for no I/O (connections are closed outside it).
//
// A list keeps at most kMaxIdlePerOrigin. A connection returned to a full
// list may be kept a short grace beyond it: when more than that many answers
// of one origin end together (an HTTP/2 visitor with many streams), the
// requests that follow them a moment later find their connections instead
// of dialling the origin again for each one closed. What is still over the
// limit when its grace has passed is closed.
class OriginPool {
 public:
  static constexpr size_t kMaxIdlePerOrigin = 32;

  OriginPool();
  ~OriginPool();
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  // The most recently returned connection of `key` that is still waiting
  // for a request, its idle watch ended; connections found closed on the way
  // are dropped. Given `home` (the io_context of the taker), the most
  // recently returned one that completes its I/O there is taken first: used
  // from another, each of its completions would be handed across threads.
  std::shared_ptr<OriginConnection> take(const OriginKey& key, const void* home = nullptr);
  // Keeps `connection`, watched while idle, unless it is closed or holds
  // bytes past its last answer. A list that already holds kMaxIdlePerOrigin
  // drops it at once when `overflow_grace` is zero, else keeps it until the
  // grace has passed and then closes it if the list is still over the
  // limit. False when it was dropped.
  bool give_back(const OriginKey& key, std::shared_ptr<OriginConnection> connection,
                 TunnelTiming::Duration overflow_grace = {});
  // Drops the lists of every key not in `keys`.
  void retain_only(const std::set<OriginKey>& keys);

  // Idle connections of `key` not yet seen to end.
  size_t idle_count(const OriginKey& key) const;

  struct Lists;

 private:
  // Shared with the timers that trim lists over the limit, which may fire
  // after the pool has gone.
  std::shared_ptr<Lists> lists_;
};

}  // namespace pemvo::tunnel
