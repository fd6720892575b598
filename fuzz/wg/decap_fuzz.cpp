// Datagrams into an engine, the way the router drives it: decapsulate, then
// drain with empty datagrams. The first byte picks a genuine message to
// start from (none, an initiation, a response, or data after a handshake);
// the rest is laid over it from a chosen offset, so both handshake and
// transport paths are reached beyond their checks of mac1 and tags.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wg/packet.h"
#include "wg/tunnel.h"

using namespace pemvo::wg;
using Bytes = std::vector<uint8_t>;

namespace {

Key32 key_of(uint8_t seed) {
  Key32 k{};
  k.fill(seed);
  return k;
}

struct Pair {
  pemvo::base::FakeRandom random{1};
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::unique_ptr<Tunnel> a, b;
  Bytes buf = Bytes(kWorkBufferSize);

  Pair() {
    a = make(1, 2);
    b = make(2, 1);
  }
  std::unique_ptr<Tunnel> make(uint8_t self, uint8_t peer) {
    TunnelConfig c;
    c.private_key = key_of(self);
    c.peer_public = pemvo::ts2021::x25519_public(key_of(peer));
    c.index = static_cast<uint32_t>(self) << 8;
    c.random = &random;
    c.mono_start = now;
    return std::make_unique<Tunnel>(c);
  }
  Bytes out(const TunnResult& r) {
    return r.kind == TunnResultKind::WriteToNetwork ? Bytes(r.data.begin(), r.data.end()) : Bytes{};
  }
  // Feeds `d` to `t` as the router does; returns the first answer.
  Bytes feed(Tunnel& t, std::span<const uint8_t> d) {
    Bytes first;
    auto r = t.decapsulate({}, d, buf, now);
    for (int guard = 0; r.kind == TunnResultKind::WriteToNetwork && guard < 1000; ++guard) {
      if (first.empty()) first = out(r);
      r = t.decapsulate({}, {}, buf, now);
    }
    if (r.kind == TunnResultKind::WriteToTunnelV4 || r.kind == TunnResultKind::WriteToTunnelV6) {
      if (r.data.size() > kWorkBufferSize || !parse_packet_info(r.data)) __builtin_trap();
    }
    return first;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Pair p;
  const Bytes packet = build_icmp_echo(IpAddr::v4(10, 0, 0, 1), IpAddr::v4(10, 0, 0, 2), 1, 1, Bytes(20, 7));
  Bytes base;
  const uint8_t pick = data[0] % 4;
  if (pick >= 1) base = p.out(p.a->encapsulate(packet, p.buf, p.now));  // initiation
  if (pick >= 2) {
    Bytes response = p.feed(*p.b, base);
    if (pick == 2) {
      base = response;
    } else {
      Bytes first_data = p.feed(*p.a, response);
      p.feed(*p.b, first_data);
      base = p.out(p.a->encapsulate(packet, p.buf, p.now));
    }
  }
  const size_t offset = data[1];
  std::span<const uint8_t> rest(data + 2, size - 2);
  if (base.size() < offset + rest.size()) base.resize(offset + rest.size());
  for (size_t i = 0; i < rest.size(); ++i) base[offset + i] ^= rest[i];
  Tunnel& target = pick == 2 ? *p.a : *p.b;
  p.feed(target, base);
  // A second delivery of the same bytes exercises replay and timestamp checks.
  p.feed(target, base);
  (void)target.update_timers(p.buf, p.now + std::chrono::seconds(data[1]));
  return 0;
}
