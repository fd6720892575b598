// The Noise IKpsk2 handshake (X25519, ChaCha20-Poly1305 with little-endian
// counter nonces, BLAKE2s) as bare Noise messages. The WireGuard engine wraps
// these in its message headers; tests drive them directly with injected
// ephemeral keys, prologue and payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ts2021/crypto.h"
#include "ts2021/noise.h"

namespace pemvo::wg::noise {

using ts2021::ByteSpan;
using ts2021::Bytes32;
using ts2021::Key32;

inline constexpr std::string_view kWireGuardConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kWireGuardIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr std::size_t kTag = ts2021::kAeadTag;

// The shared Noise symmetric state with this protocol's rules:
// little-endian counter nonces, and an all-zero DH result ends the handshake.
class Symmetric : public ts2021::SymmetricState {
 public:
  Symmetric(std::string_view protocol_name, ByteSpan prologue);

  // DH then mix_key; false (state untouched) when the result is all zeros.
  [[nodiscard]] bool mix_dh(const Key32& private_key, const Key32& public_key) {
    return mix_key(private_key, public_key);
  }
  const Bytes32& hash() const { return h; }
};

struct Identity {
  Key32 private_key{};
  Key32 public_key{};
};

struct InitiatorState {
  Symmetric sym;
  Key32 e_private{};
  ~InitiatorState();
};

struct ResponderState {
  Symmetric sym;
  Key32 remote_static{};
  Key32 remote_ephemeral{};
};

inline constexpr std::size_t initiation_size(std::size_t payload) { return 32 + 32 + kTag + payload + kTag; }
inline constexpr std::size_t response_size(std::size_t payload) { return 32 + payload + kTag; }

// -> e, es, s, ss, payload. `out` is initiation_size(payload) bytes.
std::optional<InitiatorState> write_initiation(std::string_view protocol, ByteSpan prologue,
                                               const Identity& self, const Key32& remote_static,
                                               const Key32& ephemeral, ByteSpan payload,
                                               std::span<std::uint8_t> out);
// Reads an initiation; `payload` receives message.size() - 112 bytes.
std::optional<ResponderState> read_initiation(std::string_view protocol, ByteSpan prologue,
                                              const Identity& self, ByteSpan message,
                                              std::span<std::uint8_t> payload);
// <- e, ee, se, psk, payload. `out` is response_size(payload) bytes.
[[nodiscard]] bool write_response(ResponderState& state, const Key32& ephemeral, const Key32& psk,
                                  ByteSpan payload, std::span<std::uint8_t> out);
// Reads a response into `payload` (message.size() - 48 bytes).
[[nodiscard]] bool read_response(InitiatorState& state, const Identity& self, const Key32& psk,
                                 ByteSpan message, std::span<std::uint8_t> payload);

}  // namespace pemvo::wg::noise
