// Our engine against an independent WireGuard peer: two network namespaces
// joined by a veth pair. In one, wireguard-go configured by `wg`; in the
// other, a small loop of our own that moves packets between a TUN device
// and a UDP socket through one engine tunnel. Needs root, ip, wg and
// wireguard-go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "test_support/process.h"
#include "wg/tunnel.h"

namespace pemvo::wg::test {

// The engine side ("a") and the wireguard-go side ("b").
inline constexpr const char* kLinkA = "10.203.0.1";
inline constexpr const char* kLinkB = "10.203.0.2";
inline constexpr const char* kTunA = "10.99.0.1";
inline constexpr const char* kTunB = "10.99.0.2";
inline constexpr int kPort = 51820;

// Two namespaces (removed with the object), each named uniquely per
// process and object, joined by veth with kLinkA / kLinkB.
class NamespacePair {
 public:
  NamespacePair();
  ~NamespacePair();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string& tag() const { return tag_; }
  // Runs argv inside namespace `ns`; false (with `why`) on a failure.
  bool run_in(const std::string& ns, std::vector<std::string> argv, std::string* out = nullptr);

 private:
  std::string tag_, a_, b_, why_;
  bool ok_ = false;
};

// A TUN device opened by the calling thread (so in its namespace).
// Returns the descriptor, or -1.
int open_tun(const std::string& name);

// The engine's loop in namespace `ns`: TUN `tun_name` <-> UDP port kPort,
// datagrams to `peer_endpoint`. Runs until destroyed.
class EngineHarness {
 public:
  EngineHarness(const std::string& ns, const std::string& tun_name, const TunnelConfig& config,
                const std::string& peer_host, int peer_port);
  ~EngineHarness();
  // False until the TUN device and the socket are open (or when they failed).
  bool wait_ready(std::chrono::milliseconds timeout);
  // Completed handshakes seen so far (new keys, either side starting).
  int handshakes() const { return handshakes_.load(); }

 private:
  void run(std::string ns, std::string tun_name, std::string peer_host, int peer_port);
  // The loop thread says once whether it could open its devices.
  void set_ready(int state);

  std::unique_ptr<Tunnel> tunnel_;
  std::atomic<bool> stop_{false};
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  int ready_ = 0;  // 1 ready, -1 failed
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace pemvo::wg::test
