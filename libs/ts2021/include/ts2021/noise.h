// Noise IK (Noise_IK_25519_ChaChaPoly_BLAKE2s) as the control channel runs
// it: the initiator's two handshake steps and the sealing of one transport
// frame. No I/O, no clock, no logging.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "base/random.h"
#include "base/result.h"
#include "ts2021/crypto.h"

namespace pemvo::ts2021 {

inline constexpr char kProtocolName[] = "Noise_IK_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kProloguePrefix[] = "Tailscale Control Protocol v";
inline constexpr std::uint16_t kProtocolVersion = 1;

inline constexpr std::uint8_t kTypeInitiation = 1;
inline constexpr std::uint8_t kTypeResponse = 2;
inline constexpr std::uint8_t kTypeRecord = 4;

inline constexpr std::size_t kInitiationSize = 101;
inline constexpr std::size_t kResponseSize = 51;
inline constexpr std::size_t kFrameHeaderSize = 3;
inline constexpr std::size_t kMaxFramePlaintext = 4077;
inline constexpr std::size_t kMinFrameCiphertext = kAeadTag;                        // 16
inline constexpr std::size_t kMaxFrameCiphertext = kMaxFramePlaintext + kAeadTag;  // 4093
inline constexpr std::size_t kMaxFrameSize = kFrameHeaderSize + kMaxFrameCiphertext;  // 4096

// Error kinds of the transport, so that stream users can tell a damaged
// stream from a cut one.
enum class StreamErrc {
  kInvalidData = 1,
  kUnexpectedEof,
  kWriteZero,
};
const std::error_category& stream_category() noexcept;
std::error_code make_error_code(StreamErrc e) noexcept;
base::Error stream_error(StreamErrc kind, std::string text);

// What differs between the Noise handshakes this program speaks: the byte
// order of the counter in the nonce, and whether an all-zero Diffie-Hellman
// result ends the handshake or is used as it is.
struct NoiseRules {
  bool little_endian_nonce = false;
  bool refuse_zero_dh = false;
};

// h, ck and the current cipher key of a handshake. `n` all ones: no key yet.
// Keys are wiped when it goes away.
struct SymmetricState {
  Bytes32 h{};
  Bytes32 ck{};
  Key32 k{};
  std::uint64_t n = ~std::uint64_t{0};
  NoiseRules rules;

  SymmetricState() = default;
  explicit SymmetricState(NoiseRules r) : rules(r) {}
  SymmetricState(const SymmetricState&) = default;
  SymmetricState& operator=(const SymmetricState&) = default;
  ~SymmetricState();

  void initialize(std::string_view protocol_name);
  void mix_hash(ByteSpan data);
  // ck, k = HKDF(ck, input); n = 0.
  void mix_key(ByteSpan input);
  // mix_key(DH(private, public)); false, with the state untouched, when the
  // rules refuse an all-zero result.
  bool mix_key(const Key32& private_key, const Key32& public_key);
  // ck, t, k = HKDF(ck, input); mix_hash(t); n = 0.
  void mix_key_and_hash(ByteSpan input);
  // `out` is plaintext + 16 bytes; false only when no key has been mixed.
  [[nodiscard]] bool encrypt_and_hash(ByteSpan plaintext, std::span<std::uint8_t> out);
  std::vector<std::uint8_t> encrypt_and_hash(ByteSpan plaintext);
  // `out` is ciphertext - 16 bytes; false (h unchanged) when the tag does
  // not verify.
  [[nodiscard]] bool decrypt_and_hash(ByteSpan ciphertext, std::span<std::uint8_t> out);
  std::optional<std::vector<std::uint8_t>> decrypt_and_hash(ByteSpan ciphertext);
  // (first, second) = HKDF(ck, empty): the initiator sends with first.
  std::pair<Key32, Key32> split() const;
};

// Between noise_initiate and noise_finish. Private keys are wiped on
// destruction too.
struct HandshakeState {
  Key32 e{};
  Key32 s{};
  Key32 rs{};
  SymmetricState symmetric;
  std::uint16_t version = kProtocolVersion;

  HandshakeState() = default;
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;
  ~HandshakeState();
};

struct TransportKeys {
  Key32 send_key{};
  Key32 recv_key{};
  std::uint16_t version = kProtocolVersion;

  TransportKeys() = default;
  TransportKeys(const TransportKeys&) = default;
  TransportKeys& operator=(const TransportKeys&) = default;
  ~TransportKeys();
};

struct Initiation {
  HandshakeState state;
  std::array<std::uint8_t, kInitiationSize> message{};
};

// Builds the initiation with a fresh ephemeral key from `random`.
Initiation noise_initiate(const Key32& machine_private, const Key32& server_public,
                          std::uint16_t version = kProtocolVersion,
                          base::Random& random = base::OsRandom::instance());

// Checks the 51-byte response and splits the transport keys (send, receive).
// `state.e` and `state.s` are zero afterwards, whatever the outcome.
base::Result<TransportKeys> noise_finish(HandshakeState& state, ByteSpan response);

// One transport frame: 04, the ciphertext length (big-endian), ciphertext
// and tag, sealed with the big-endian nonce of `counter`. "明文過長" above
// 4,077 bytes of plaintext.
base::Result<std::vector<std::uint8_t>> noise_seal_frame(const Key32& send_key, std::uint64_t counter,
                                                         ByteSpan plaintext);
// The same with a keyed cipher, appending the frame to `out`.
base::Status noise_seal_frame_into(ChaChaPoly& send, std::uint64_t counter, ByteSpan plaintext,
                                   std::vector<std::uint8_t>& out);

}  // namespace pemvo::ts2021

template <>
struct std::is_error_code_enum<pemvo::ts2021::StreamErrc> : std::true_type {};
