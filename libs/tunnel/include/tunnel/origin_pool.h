// Idle connections to local web origins, kept by the HTTP ingress for the
// next request to the same origin.
//
// No Asio here: the connections themselves are in tunnel/origin.h.
#pragma once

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
class OriginPool {
 public:
  static constexpr size_t kMaxIdlePerOrigin = 32;

  OriginPool() = default;
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  // The most recently returned connection of `key` that is still waiting
  // for a request, its idle watch ended; connections found closed on the way
  // are dropped. Given `home` (the io_context of the taker), the most
  // recently returned one that completes its I/O there is taken first: used
  // from another, each of its completions would be handed across threads.
  std::shared_ptr<OriginConnection> take(const OriginKey& key, const void* home = nullptr);
  // Keeps `connection`, watched while idle, unless it is closed, holds bytes
  // past its last answer or the list already holds kMaxIdlePerOrigin; false
  // when it was dropped.
  bool give_back(const OriginKey& key, std::shared_ptr<OriginConnection> connection);
  // Drops the lists of every key not in `keys`.
  void retain_only(const std::set<OriginKey>& keys);

  // Idle connections of `key` not yet seen to end.
  size_t idle_count(const OriginKey& key) const;
  // Whether a connection given back for `key` now would be dropped for want
  // of room.
  bool is_full(const OriginKey& key) const;

 private:
  // An idle connection with the io_context it was given back on, which a
  // taker compares without reaching into the connection.
  struct Idle {
    const void* home;
    std::shared_ptr<OriginConnection> connection;
  };
  mutable std::mutex mu_;
  std::map<OriginKey, std::vector<Idle>> idle_;
};

}  // namespace pemvo::tunnel
