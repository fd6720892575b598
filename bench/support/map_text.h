// Network-map message texts for benchmarks of map decoding and applying.
#pragma once

#include <cstdint>
#include <string>

#include "base/json_write.h"

namespace pemvo::bench {

namespace json = pemvo::base::json;

inline std::string hex_of(uint64_t seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < out.size(); ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = kDigits[seed >> 60];
  }
  return out;
}

// A map message whose peers look like real ones: three keys, two addresses,
// four endpoints, Hostinfo with Services, a CapMap. Peer i's first endpoint
// has port `port_of(i)`.
template <typename PortOf>
std::string map_text_with_ports(int peers, PortOf port_of) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.member("ControlTime", "2026-12-14T17:00:00.123456789Z");
  w.key("Node").begin_object().member("ID", int64_t{1}).member("Key", "nodekey:" + hex_of(1))
      .end_object();
  w.key("Peers").begin_array();
  for (int i = 0; i < peers; ++i) {
    const auto id = static_cast<uint64_t>(i + 2);
    const std::string n = std::to_string(i);
    const std::string a = std::to_string(i / 250 % 250), b = std::to_string(i % 250);
    w.begin_object();
    w.member("ID", static_cast<int64_t>(id));
    w.member("StableID", "n" + hex_of(id).substr(0, 12) + "CNTRL");
    w.member("Name", "host-" + n + ".mesh.test.");
    w.member("User", int64_t{100 + i % 7});
    w.member("Key", "nodekey:" + hex_of(id * 3));
    w.member("KeyExpiry", "2027-06-12T10:11:12Z");
    w.member("Machine", "mkey:" + hex_of(id * 3 + 1));
    w.member("DiscoKey", "discokey:" + hex_of(id * 3 + 2));
    w.key("Addresses").begin_array().string("100.64." + a + "." + b + "/32")
        .string("fd7a:115c:a1e0::" + n + "/128").end_array();
    w.key("AllowedIPs").begin_array().string("100.64." + a + "." + b + "/32")
        .string("fd7a:115c:a1e0::" + n + "/128").end_array();
    w.key("Endpoints").begin_array()
        .string("198.51." + a + "." + b + ":" + std::to_string(port_of(i)))
        .string("192.168.1." + b + ":41641")
        .string("[2001:db8:" + n + "::1]:41641")
        .string("[fe80::1%2]:41641")
        .end_array();
    w.member("DERP", "127.3.3.40:" + std::to_string(1 + i % 20));
    w.member("HomeDERP", int64_t{1 + i % 20});
    w.key("Hostinfo").begin_object()
        .member("IPNVersion", "1.76.6-t1234abcd")
        .member("OS", i % 2 ? "windows" : "linux")
        .member("Hostname", "host-" + n)
        .key("Services").begin_array()
        .begin_object().member("Proto", "peerapi4").member("Port", int64_t{41642}).end_object()
        .begin_object().member("Proto", "peerapi6").member("Port", int64_t{41642}).end_object()
        .end_array()
        .end_object();
    w.member("Created", "2026-01-02T03:04:05.5+08:00");
    w.member("LastSeen", "2026-12-14T16:59:00Z");
    w.member("Online", i % 3 != 0);
    w.member("MachineAuthorized", true);
    w.key("CapMap").begin_object()
        .key("https://tailscale.com/cap/file-sharing").begin_array().end_array()
        .key("https://example.com/cap/x").begin_array().begin_object().member("v", int64_t{1})
        .end_object().end_array()
        .end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Peer `changed` (when one is named) carries another endpoint, as after
// that peer moved.
inline std::string map_text(int peers, int changed = -1) {
  return map_text_with_ports(peers, [changed](int i) { return i == changed ? 50000 : 41641; });
}

// The map after `moves` updates of one peer each, peer after peer in turn:
// consecutive values differ in exactly one peer's endpoint.
inline std::string map_text_after_moves(int peers, long moves) {
  const long round = moves / peers, moved = moves % peers;
  return map_text_with_ports(peers, [=](int i) {
    const long r = i < moved ? round + 1 : round;
    return static_cast<int>(r == 0 ? 41641 : 50000 + (r - 1) % 10000);
  });
}

}  // namespace pemvo::bench
