// handle_disco and the UDP intake on a node that knows one peer. The first
// byte picks the road (UDP or relay) and whether the rest is taken raw or as
// a plaintext that the peer seals first, so the type and body readers are
// reached past the box.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "derp/box.h"
#include "meshsock/meshsock.h"

using namespace pemvo;
using namespace pemvo::wg;
using namespace pemvo::meshsock;

namespace {

class NullSocket final : public DatagramSocket {
 public:
  bool try_send_to(const SocketAddress&, std::span<const std::uint8_t>) override { return true; }
  base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t>) override {
    co_return base::Error("none");
  }
  SocketAddress local_address() const override { return {}; }
};

Key32 key_of(std::uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

struct Nodes {
  base::FakeRandom random{7};
  std::shared_ptr<MeshSock> self, peer;
  Nodes() {
    auto noop = [](const Key32&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) {};
    self = meshsock_new(noop, key_of(1), derp::public_key_of(key_of(2)), std::make_shared<NullSocket>(), random);
    peer = meshsock_new(noop, key_of(3), derp::public_key_of(key_of(4)), std::make_shared<NullSocket>(), random);
    control::Node to_peer, to_self;
    to_peer.key.bytes = peer->node_public;
    to_peer.disco_key.bytes = peer->disco_public;
    to_peer.endpoints = {*base::parse_socket_address("192.0.2.1:1")};
    to_self.key.bytes = self->node_public;
    to_self.disco_key.bytes = self->disco_public;
    meshsock_apply_netmap(*self, {to_peer});
    meshsock_apply_netmap(*peer, {to_self});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Nodes nodes;
  if (size == 0) return 0;
  {
    // Pings stamped later than a following input's clock are never swept.
    std::lock_guard lock(nodes.self->state_mu);
    nodes.self->pending_pings.clear();
  }
  const std::uint8_t mode = data[0];
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> msg(rest.begin(), rest.end());
  if (mode & 1) {
    auto sealed = seal_disco_message(*nodes.peer, nodes.self->node_public, rest);
    if (!sealed) return 0;
    msg = std::move(*sealed);
  }
  const auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(data[0]);
  const SocketAddress source{base::IpAddress::v4(198, 51, 100, 1), static_cast<std::uint16_t>(1 + (mode >> 2))};
  if (mode & 2) {
    handle_derp_packet(*nodes.self, nodes.peer->node_public, msg, now);
  } else {
    handle_udp_datagram(*nodes.self, msg, source, now);
  }
  return 0;
}
