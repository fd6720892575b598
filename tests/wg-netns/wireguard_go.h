// wireguard-go in the "b" namespace of a NamespacePair, configured by `wg`
// with our engine as its one peer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "test_support/process.h"

namespace pemvo::wg::test {

class WireGuardGo {
 public:
  enum class Side { A, B };
  // Keys are raw 32-byte X25519 keys. Normally on side B facing our engine;
  // on side A it takes the engine's place (for comparisons). `launcher`
  // goes before the daemon's command line (e.g. taskset).
  WireGuardGo(NamespacePair& pair, const Key32& private_key, const Key32& peer_public, Side side = Side::B,
              const std::vector<std::string>& launcher = {});
  ~WireGuardGo();
  bool ok() const { return ok_; }
  const std::string& why() const { return pair_.why(); }
  const std::string& name() const { return name_; }

 private:
  NamespacePair& pair_;
  std::string ns_;
  test_support::TempDir dir_;
  std::string name_;
  bool ok_ = false;
};

// True when the interop tests can run here (root, ip, ping, wg, wireguard-go).
bool have_interop_tools();

// Fresh static keys for both sides.
struct Keys {
  Keys();
  Key32 ours{};
  Key32 theirs{};
};
// Our tunnel towards wireguard-go, on the real clocks.
TunnelConfig engine_config(const Keys& keys);

// The engine side: a TUN device named for the pair, addressed kTunA/24.
struct EngineSide {
  std::unique_ptr<EngineHarness> harness;
  std::string why;
};
EngineSide start_engine(NamespacePair& pair, const TunnelConfig& config);

// Our engine on side A facing wireguard-go on side B, with fresh keys, the
// one named by `first` started first. `why` is empty when both run.
struct InteropRig {
  enum class First { Peer, Engine };
  explicit InteropRig(First first = First::Peer);
  NamespacePair pair;
  const Keys keys;
  std::unique_ptr<WireGuardGo> peer;
  EngineSide engine;
  std::string why;
};

}  // namespace pemvo::wg::test
