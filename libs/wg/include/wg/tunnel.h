// The WireGuard protocol engine for one peer: handshakes (Noise IKpsk2 with
// mac1/mac2 and cookies), transport data, replay protection and the
// protocol's timers. It does no I/O and reads no clock: every call gets
// `now` and writes into a buffer the caller owns. Not thread safe: callers
// serialise calls on one tunnel (the router holds a mutex per peer).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/random.h"
#include "ts2021/crypto.h"
#include "wg/ip.h"

namespace pemvo::wg {

using TimePoint = std::chrono::steady_clock::time_point;
using Key32 = ts2021::Key32;

// Large enough for any datagram the engine writes or any packet it delivers.
inline constexpr std::size_t kWorkBufferSize = 65568;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kDataHeaderSize = 16;
inline constexpr std::size_t kMaxQueuedPackets = 128;

// The protocol's constants, named as in the published protocol.
namespace timing {
using namespace std::chrono_literals;
inline constexpr auto kRekeyAfterTime = 120s;
inline constexpr auto kRejectAfterTime = 180s;
inline constexpr auto kRekeyAttemptTime = 90s;
inline constexpr auto kRekeyTimeout = 5s;
inline constexpr auto kKeepaliveTimeout = 10s;
inline constexpr auto kCookieLifetime = 120s;
inline constexpr auto kMaxJitter = 333ms;
inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
}  // namespace timing

enum class WgError {
  DestinationBufferTooSmall,
  IncorrectPacketLength,
  WrongPacketType,
  UnexpectedPacket,
  WrongIndex,
  WrongKey,
  InvalidMac,
  InvalidAeadTag,
  WrongTai64nTimestamp,
  InvalidCounter,
  DuplicateCounter,
  InvalidPacket,
  ConnectionExpired,
  UnderLoad,
};
std::string_view to_string(WgError e);

enum class TunnResultKind { Done, Err, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6 };

struct TunnResult {
  TunnResultKind kind = TunnResultKind::Done;
  std::span<std::uint8_t> data;  // inside the caller's buffer
  WgError error = WgError::InvalidPacket;
  IpAddr source;  // for the tunnel writes: the packet's source address

  static TunnResult done() { return {}; }
  static TunnResult err(WgError e) { return {TunnResultKind::Err, {}, e, {}}; }
};

// Shared by the tunnels of one node when handshakes are to be limited:
// counts handshake messages per second, keeps the rotating cookie secret
// and, under load, limits each proven source. Thread safe.
class RateLimiter {
 public:
  // Under load, messages a second from one source with a valid mac2, and
  // the sources tracked in one second (others wait for the next one).
  static constexpr std::uint32_t kPerSourcePerSecond = 20;
  static constexpr std::size_t kTrackedSources = 4096;

  RateLimiter(base::Random& random, std::uint32_t handshakes_per_second);
  // Counts one handshake message; true when the limit of this second is
  // already reached, so the sender must prove its address with mac2.
  bool under_load(TimePoint now);
  // Counts one message with a valid mac2 from `source`; false when that
  // source has had its share of this second.
  bool allow_source(std::span<const std::uint8_t> source, TimePoint now);
  // The cookie of `source` (MAC of the current secret over the address bytes).
  std::array<std::uint8_t, 16> cookie(std::span<const std::uint8_t> source, TimePoint now);
  base::Random& random() { return random_; }

 private:
  void roll_window(TimePoint now);

  std::mutex mu_;
  base::Random& random_;
  std::uint32_t limit_;
  TimePoint window_start_{};
  std::uint32_t count_ = 0;
  std::unordered_map<std::string, std::uint32_t> per_source_;
  Key32 secret_{};
  std::optional<TimePoint> secret_born_;
};

struct TunnelConfig {
  Key32 private_key{};
  Key32 peer_public{};
  std::optional<Key32> preshared_key;
  std::optional<std::chrono::seconds> persistent_keepalive;
  std::uint32_t index = 0;  // low 8 bits are the engine's own
  std::shared_ptr<RateLimiter> rate_limiter;
  base::Random* random = nullptr;  // keys and jitter; OsRandom when null
  // Calendar time at `mono_start`, for the handshake timestamps, which
  // then follow the monotonic clock and so always grow.
  std::chrono::system_clock::time_point wall_start{};
  TimePoint mono_start{};
};

struct TunnelStats {
  std::optional<std::chrono::nanoseconds> last_handshake_age;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
};

class Tunnel {
 public:
  explicit Tunnel(const TunnelConfig& config);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // An IP packet to the peer (empty: a keep-alive). Without usable keys the
  // packet waits (at most 128; the oldest is dropped) and a handshake starts.
  TunnResult encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                         TimePoint now);
  // A datagram from the peer. `source` is the sender's address bytes for the
  // cookie (may be empty). After a write-to-network result, call again with
  // an empty datagram until something else comes: that drains answers and
  // packets released by a completed handshake.
  TunnResult decapsulate(std::span<const std::uint8_t> source, std::span<const std::uint8_t> datagram,
                         std::span<std::uint8_t> dst, TimePoint now);
  // Handshake retries, rekeys, keep-alives and key expiry; one message at
  // most per call.
  TunnResult update_timers(std::span<std::uint8_t> dst, TimePoint now);
  TunnelStats stats(TimePoint now) const;

  // Test hooks.
  void set_send_counter_for_test(std::uint64_t counter);
  std::size_t queued_packets() const;
  bool has_keys() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace pemvo::wg
