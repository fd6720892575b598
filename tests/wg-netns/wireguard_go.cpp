/*
 * Puts our engine and a wireguard-go daemon on the two sides of a namespace pair, with a tunnel
 * between them. InteropRig makes fresh keys, gives each side its own private key and the other's
 * public key, and starts both in the chosen order. The setup runs as ip and wg commands inside the
 * namespaces, and a failed step leaves its reason in why. The pair must outlive the daemon object,
 * whose destructor uses it again.
 */
#include "wireguard_go.h"

#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "base/random.h"

namespace pemvo::wg::test {

namespace {
std::string b64(const Key32& k) { return base::base64_encode(k.data(), k.size()); }
}  // namespace

WireGuardGo::WireGuardGo(NamespacePair& pair, const Key32& private_key, const Key32& peer_public, Side side,
                         const std::vector<std::string>& launcher)
    : pair_(pair), ns_(side == Side::B ? pair.b() : pair.a()), name_((side == Side::B ? "wgb" : "wgg") + pair.tag()) {
  const auto key_file = dir_ / "private.key";
  {
    // The inner block closes the file, so the key is flushed before wg reads it by path.
    std::ofstream f(key_file);
    f << b64(private_key) << "\n";
  }
  const bool b = side == Side::B;
  const std::string own = b ? kTunB : kTunA, peer_tun = b ? kTunA : kTunB, peer_link = b ? kLinkA : kLinkB;
  std::vector<std::string> daemon = launcher;
  // The commands below are chained with &&: the device must exist before wg and ip can configure
  // it, and the first failure leaves ok_ false.
  daemon.insert(daemon.end(), {"wireguard-go", name_});
  // wireguard-go puts itself in the background once the device is up.
  ok_ = pair.run_in(ns_, daemon) &&
        pair.run_in(ns_, {"wg", "set", name_, "private-key", key_file.string(), "listen-port",
                          std::to_string(kPort), "peer", b64(peer_public), "allowed-ips", peer_tun + "/32",
                          "endpoint", peer_link + ":" + std::to_string(kPort)}) &&
        pair.run_in(ns_, {"ip", "addr", "add", own + "/24", "dev", name_}) &&
        pair.run_in(ns_, {"ip", "link", "set", name_, "up"});
}

// This runs after a failed start too. The result is dropped because the device may not exist then.
WireGuardGo::~WireGuardGo() {
  // Taking the device away ends the daemon.
  (void)pair_.run_in(ns_, {"ip", "link", "del", name_});
}

bool have_interop_tools() {
  return geteuid() == 0 && test_support::have_program("ip") && test_support::have_program("wg") &&
         test_support::have_program("wireguard-go") && test_support::have_program("ping");
}

Keys::Keys() {
  base::OsRandom::instance().fill(ours);
  base::OsRandom::instance().fill(theirs);
}

TunnelConfig engine_config(const Keys& keys) {
  TunnelConfig c;
  c.private_key = keys.ours;
  c.peer_public = ts2021::x25519_public(keys.theirs);
  c.index = 0x100;
  c.wall_start = std::chrono::system_clock::now();
  c.mono_start = std::chrono::steady_clock::now();
  return c;
}

EngineSide start_engine(NamespacePair& pair, const TunnelConfig& config) {
  EngineSide side;
  const std::string tun = "wga" + pair.tag();
  side.harness = std::make_unique<EngineHarness>(pair.a(), tun, config, kLinkB, kPort);
  // The address can be set only once the device exists, hence the wait of up to 10 s before the ip
  // commands.
  if (!side.harness->wait_ready(std::chrono::seconds(10))) {
    side.why = "engine harness could not open its TUN device or socket";
    return side;
  }
  if (!pair.run_in(pair.a(), {"ip", "addr", "add", std::string(kTunA) + "/24", "dev", tun}) ||
      // wireguard-go's MTU: a full packet plus WireGuard, UDP and IP headers fits the link.
      !pair.run_in(pair.a(), {"ip", "link", "set", tun, "mtu", "1420", "up"}))
    side.why = pair.why();
  return side;
}

InteropRig::InteropRig(First first) {
  if (!pair.ok()) {
    why = pair.why();
    return;
  }
  // Each starter returns whether it worked, so the && below does not start the second side after
  // the first failed, and why keeps the first error.
  const auto start_peer = [this] {
    peer = std::make_unique<WireGuardGo>(pair, keys.theirs, ts2021::x25519_public(keys.ours));
    if (!peer->ok()) why = peer->why();
    return peer->ok();
  };
  const auto start_ours = [this] {
    engine = start_engine(pair, engine_config(keys));
    why = engine.why;
    return why.empty();
  };
  if (first == First::Peer)
    (void)(start_peer() && start_ours());
  else
    (void)(start_ours() && start_peer());
}

}  // namespace pemvo::wg::test
