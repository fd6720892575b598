// Network namespaces made by a test (needs root, ip and nft): a host behind
// a router that masquerades towards a server's network.
#pragma once

#include <string>

namespace pemvo::test_support {

// Three namespaces, host (10.201.1.2, default route via the router's
// 10.201.1.1) - router - server (10.201.2.2; the router is 10.201.2.1 on
// that side). The router masquerades what leaves towards the server:
// plain masquerade keeps the source port where it can (a cone NAT);
// `fully_random` draws a new port for every connection (symmetric). The
// namespaces are removed when the object goes.
class NatNamespaces {
 public:
  static constexpr const char* kHostAddress = "10.201.1.2";
  static constexpr const char* kRouterHostSide = "10.201.1.1";
  static constexpr const char* kRouterServerSide = "10.201.2.1";
  static constexpr const char* kServerAddress = "10.201.2.2";

  explicit NatNamespaces(bool fully_random);
  ~NatNamespaces();
  NatNamespaces(const NatNamespaces&) = delete;
  NatNamespaces& operator=(const NatNamespaces&) = delete;

  // False when a step failed; why() then says which and what it printed.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  const std::string& host_ns() const { return host_; }
  const std::string& router_ns() const { return router_; }
  const std::string& server_ns() const { return server_; }

 private:
  std::string host_, router_, server_, why_;
  bool ok_ = false;
};

// Moves the calling thread into the named namespace (sockets it makes from
// then on live there). False when the namespace cannot be entered.
bool enter_network_namespace(const std::string& name);

}  // namespace pemvo::test_support
