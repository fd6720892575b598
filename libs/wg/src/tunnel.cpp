/*
 * Runs the WireGuard protocol for one peer as a state machine without a socket, clock or lock: the
 * caller passes datagrams, buffer and time, and must keep calls on one tunnel from overlapping.
 * encapsulate() seals a packet or queues it for a handshake, decapsulate() sorts messages by type,
 * and update_timers() drives retries, rekeys and keep-alives. New keys go to `current` for an
 * initiator, and to `next` for a responder until data proves them. After decapsulate() returns a
 * network datagram, empty-datagram calls fetch what is still pending. RateLimiter has its own
 * mutex, so tunnels can share one.
 */
#include "wg/tunnel.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "base/encoding.h"
#include "replay.h"
#include "wg/noise.h"

namespace pemvo::wg {

namespace {

using namespace timing;
using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 16>;
using Timestamp = std::array<std::uint8_t, 12>;

constexpr std::uint8_t kTypeInitiation = 1;
constexpr std::uint8_t kTypeResponse = 2;
constexpr std::uint8_t kTypeCookieReply = 3;
constexpr std::uint8_t kTypeData = 4;
constexpr std::size_t kMacsSize = 32;
constexpr std::size_t kTimestampSize = 12;
// The wipe of all key material happens this long after the last new keys.
constexpr auto kWipeAfter = kRejectAfterTime * 3;
// An initiator rekeys on receive this long into a session, so that the
// session never reaches kRejectAfterTime while the peer still sends.
constexpr auto kRekeyOnReceive = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;

std::uint32_t le32(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}
std::uint64_t le64(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint64_t>(le32(p, at)) | static_cast<std::uint64_t>(le32(p, at + 4)) << 32;
}
void put_le32(std::span<std::uint8_t> p, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::span<std::uint8_t> p, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_header(std::span<std::uint8_t> p, std::uint8_t type) {
  p[0] = type;
  p[1] = p[2] = p[3] = 0;
}

ts2021::ByteSpan text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hashing the label with a public key gives each purpose its own key, and both sides can compute
// it from the public key alone.
Key32 labelled_key(std::string_view label, const Key32& pub) {
  return ts2021::blake2s({text(label), pub});
}

Mac mac16(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Mac out;
  ts2021::blake2s_keyed(key, {data}, out);
  return out;
}

// Constant time, so that the time taken does not tell how many leading bytes of a MAC matched.
bool equal16(const Mac& a, std::span<const std::uint8_t> b) {
  return base::constant_time_equal(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

std::string_view to_string(WgError e) {
  switch (e) {
    case WgError::DestinationBufferTooSmall: return "DestinationBufferTooSmall";
    case WgError::IncorrectPacketLength: return "IncorrectPacketLength";
    case WgError::WrongPacketType: return "WrongPacketType";
    case WgError::UnexpectedPacket: return "UnexpectedPacket";
    case WgError::WrongIndex: return "WrongIndex";
    case WgError::WrongKey: return "WrongKey";
    case WgError::InvalidMac: return "InvalidMac";
    case WgError::InvalidAeadTag: return "InvalidAeadTag";
    case WgError::WrongTai64nTimestamp: return "WrongTai64nTimestamp";
    case WgError::InvalidCounter: return "InvalidCounter";
    case WgError::DuplicateCounter: return "DuplicateCounter";
    case WgError::InvalidPacket: return "InvalidPacket";
    case WgError::ConnectionExpired: return "ConnectionExpired";
    case WgError::UnderLoad: return "UnderLoad";
  }
  return "Unknown";
}

// ---- rate limiter ------------------------------------------------------------

RateLimiter::RateLimiter(base::Random& random, std::uint32_t handshakes_per_second)
    : random_(random), limit_(handshakes_per_second) {}

// The window is fixed, not sliding: it restarts at the first call a second or more after the last
// start. Both the total and the per-source counts go with it. Callers hold mu_.
void RateLimiter::roll_window(TimePoint now) {
  if (now - window_start_ < std::chrono::seconds(1)) return;
  window_start_ = now;
  count_ = 0;
  per_source_.clear();
}

bool RateLimiter::under_load(TimePoint now) {
  std::lock_guard lock(mu_);
  roll_window(now);
  // Compared before counting: with a limit of 10, calls 1 to 10 in a window see no load and the
  // 11th does. Loaded calls count as well.
  const bool loaded = count_ >= limit_;
  ++count_;
  return loaded;
}

bool RateLimiter::allow_source(std::span<const std::uint8_t> source, TimePoint now) {
  std::lock_guard lock(mu_);
  roll_window(now);
  std::string key(source.begin(), source.end());
  auto it = per_source_.find(key);
  if (it == per_source_.end()) {
    // A full table refuses new sources until the window rolls, which bounds the memory one second
    // can use.
    if (per_source_.size() >= kTrackedSources) return false;
    it = per_source_.emplace(std::move(key), 0).first;
  }
  return ++it->second <= kPerSourcePerSecond;
}

// A cookie is a MAC over the source under a secret, so it can be recomputed and nothing is stored
// per source. When the secret is replaced, cookies made with the old one stop matching and the
// sender is given a new one.
std::array<std::uint8_t, 16> RateLimiter::cookie(std::span<const std::uint8_t> source, TimePoint now) {
  std::lock_guard lock(mu_);
  if (!secret_born_ || now - *secret_born_ >= kCookieLifetime) {
    random_.fill(secret_);
    secret_born_ = now;
  }
  return mac16(secret_, source);
}

// ---- tunnel state ---------------------------------------------------------------

namespace {

// One session's keys, with a counter and replay window that must live and die with them: a counter
// reset under the same key would repeat a nonce.
struct Keypair {
  Keypair(const Key32& send_key, const Key32& recv_key) : send(send_key), recv(recv_key) {}
  // local_index is what the peer puts in messages to us, and remote_index is what we put in
  // messages to it.
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  ts2021::ChaChaPoly send;
  ts2021::ChaChaPoly recv;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  TimePoint created{};
  bool initiator = false;
};

struct Initiating {
  noise::InitiatorState noise;
  std::uint32_t local_index = 0;
};

struct Cookie {
  Mac value{};
  TimePoint received{};
};

}  // namespace

struct Tunnel::State {
  explicit State(const TunnelConfig& c)
      : peer_public(c.peer_public),
        psk(c.preshared_key.value_or(Key32{})),
        persistent_keepalive(c.persistent_keepalive),
        index_base(c.index & ~std::uint32_t{0xFF}),
        limiter(c.rate_limiter),
        random(c.random ? *c.random : base::OsRandom::instance()),
        wall_start(c.wall_start),
        mono_start(c.mono_start),
        created(c.mono_start) {
    self.private_key = c.private_key;
    self.public_key = ts2021::x25519_public(c.private_key);
    mac1_key_self = labelled_key("mac1----", self.public_key);
    mac1_key_peer = labelled_key("mac1----", peer_public);
    cookie_key_self = labelled_key("cookie--", self.public_key);
    cookie_key_peer = labelled_key("cookie--", peer_public);
  }
  ~State() {
    ts2021::wipe(self.private_key);
    ts2021::wipe(psk);
  }

  noise::Identity self;
  Key32 peer_public;
  Key32 psk;
  std::optional<std::chrono::seconds> persistent_keepalive;
  std::uint32_t index_base;
  std::uint8_t index_counter = 0;
  std::shared_ptr<RateLimiter> limiter;
  base::Random& random;
  std::chrono::system_clock::time_point wall_start;
  TimePoint mono_start;
  TimePoint created;

  // The _self keys serve messages addressed to us and cookies we send; the _peer keys serve
  // messages we send and cookies we receive. They depend only on the two public keys, so they are
  // computed once.
  Key32 mac1_key_self, mac1_key_peer, cookie_key_self, cookie_key_peer;

  // Data is sent on current only. next holds keys we answered with until the peer uses them, and
  // previous opens packets still in flight from before the last change.
  std::unique_ptr<Keypair> current, previous, next;
  // At most one attempt is open. A retry replaces it, so a late response to the earlier initiation
  // fails the index check.
  std::optional<Initiating> initiating;
  std::optional<Cookie> cookie;
  std::optional<Mac> last_sent_mac1;
  std::optional<std::uint32_t> last_response_index;  // for a cookie answering our response
  // The highest initiation timestamp accepted so far. wipe_all() must leave it in place, or an old
  // initiation would pass again.
  Timestamp greatest_timestamp{};

  // Packets waiting for keys, and outputs waiting for the empty-datagram calls.
  std::deque<Bytes> queue;
  std::deque<Bytes> pending_network;
  std::optional<Bytes> pending_tunnel;

  // Timers.
  bool handshake_in_progress = false;
  // Set by the first initiation of a series and left alone by retries, so kRekeyAttemptTime covers
  // the whole series.
  TimePoint attempts_started{};
  std::optional<TimePoint> last_initiation_sent;
  TimePoint retry_at{};
  bool want_handshake = false;
  std::optional<TimePoint> new_handshake_due;
  // Armed by received data and cleared by sent(), so the keep-alive goes out only when no other
  // traffic has answered the peer.
  std::optional<TimePoint> keepalive_due;
  std::optional<TimePoint> last_any_sent;
  std::optional<TimePoint> keys_born;
  std::optional<TimePoint> last_handshake;

  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;

  // The counter wraps after 255: with base 0x500 the index 0x5FF is followed by 0x500 again. So
  // 256 indices in a row differ, far more than the sessions held at once.
  std::uint32_t new_local_index() { return index_base | index_counter++; }

  // The time is the monotonic clock added to a wall time taken once, so setting the system clock
  // back cannot make timestamps fall and the peer refuse them. The big-endian fields let memcmp
  // compare two stamps by age.
  Timestamp tai64n(TimePoint now) const {
    const auto wall = wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       now - mono_start);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    const std::uint64_t secs = 0x400000000000000aull + static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
    Timestamp t;
    for (int i = 0; i < 8; ++i) t[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
    return t;
  }

  // The nonce is the counter, so keys stop at the message limit as well as at the age limit.
  bool usable_for_send(const Keypair* kp, TimePoint now) const {
    return kp && now - kp->created < kRejectAfterTime && kp->send_counter < kRejectAfterMessages;
  }

  void sent(TimePoint now, std::size_t bytes) {
    last_any_sent = now;
    keepalive_due.reset();
    tx_bytes += bytes;
  }

  void received(std::size_t bytes) {
    new_handshake_due.reset();
    rx_bytes += bytes;
  }

  // mac1 over everything before it, mac2 with a fresh cookie, else zeros.
  void add_macs(std::span<std::uint8_t> msg, TimePoint now) {
    const std::size_t n = msg.size();
    // mac2 covers mac1 too, so mac1 must be written first. In a 148-byte initiation mac1 fills
    // bytes 116 to 131 and mac2 bytes 132 to 147.
    const Mac mac1 = mac16(mac1_key_peer, msg.first(n - kMacsSize));
    std::copy(mac1.begin(), mac1.end(), msg.begin() + static_cast<std::ptrdiff_t>(n - kMacsSize));
    // A cookie reply is bound to the mac1 it answers, so on_cookie() needs this one.
    last_sent_mac1 = mac1;
    Mac mac2{};
    if (cookie && now - cookie->received < kCookieLifetime) mac2 = mac16(cookie->value, msg.first(n - 16));
    std::copy(mac2.begin(), mac2.end(), msg.begin() + static_cast<std::ptrdiff_t>(n - 16));
  }

  // mac1 always; under load also mac2, answered with a cookie reply when it
  // does not prove the source. Returns a result when the message stops here.
  std::optional<TunnResult> check_macs(std::span<const std::uint8_t> source,
                                       std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst,
                                       TimePoint now) {
    const std::size_t n = msg.size();
    // mac1 needs only our public key and a hash, so junk is dropped before any costly DH.
    const Mac mac1 = mac16(mac1_key_self, msg.first(n - kMacsSize));
    if (!equal16(mac1, msg.subspan(n - kMacsSize, 16))) return TunnResult::err(WgError::InvalidMac);
    // Counted only after mac1 passes, so messages without it cannot raise the load. No limiter
    // means no load check.
    if (!limiter || !limiter->under_load(now)) return std::nullopt;
    const auto cookie_value = limiter->cookie(source, now);
    const Mac mac2 = mac16(cookie_value, msg.first(n - 16));
    // A right mac2 shows that the sender received a cookie at this source; only then is the
    // per-source limit charged, so nobody can spend another source's share.
    if (equal16(mac2, msg.subspan(n - 16, 16))) {
      if (limiter->allow_source(source, now)) return std::nullopt;
      return TunnResult::err(WgError::UnderLoad);
    }
    // The reply is 64 bytes: 4 of header, 4 of index, a 24-byte nonce at 8, then the 16-byte
    // cookie with its 16-byte tag at 32.
    if (dst.size() < kCookieReplySize) return TunnResult::err(WgError::DestinationBufferTooSmall);
    auto out = dst.first(kCookieReplySize);
    put_header(out, kTypeCookieReply);
    std::copy_n(msg.begin() + 4, 4, out.begin() + 4);  // the sender's index
    auto nonce = out.subspan(8, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    limiter->random().fill(nonce);
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 32, &clen, cookie_value.data(),
                                               cookie_value.size(), mac1.data(), mac1.size(), nullptr,
                                               nonce.data(), cookie_key_self.data());
    return TunnResult{TunnResultKind::WriteToNetwork, out, {}, {}};
  }

  TunnResult send_initiation(std::span<std::uint8_t> dst, TimePoint now) {
    if (dst.size() < kInitiationSize) return TunnResult::err(WgError::DestinationBufferTooSmall);
    auto msg = dst.first(kInitiationSize);
    put_header(msg, kTypeInitiation);
    const std::uint32_t index = new_local_index();
    put_le32(msg, 4, index);
    Key32 ephemeral = ts2021::x25519_generate(random);
    const Timestamp ts = tai64n(now);
    auto st = noise::write_initiation(noise::kWireGuardConstruction, text(noise::kWireGuardIdentifier),
                                      self, peer_public, ephemeral, ts,
                                      msg.subspan(8, noise::initiation_size(kTimestampSize)));
    ts2021::wipe(ephemeral);
    if (!st) return TunnResult::err(WgError::WrongKey);  // the peer's key gives an all-zero DH
    initiating.emplace(Initiating{std::move(*st), index});
    add_macs(msg, now);
    if (!handshake_in_progress) attempts_started = now;
    handshake_in_progress = true;
    want_handshake = false;
    last_initiation_sent = now;
    // The jitter keeps two peers that started together from retrying in step for ever.
    retry_at = now + kRekeyTimeout +
               std::chrono::milliseconds(random.uniform(
                   static_cast<std::uint64_t>(std::chrono::milliseconds(kMaxJitter).count()) + 1));
    sent(now, msg.size());
    return {TunnResultKind::WriteToNetwork, msg, {}, {}};
  }

  // Seals one packet with the current keys into `dst`.
  TunnResult seal_data(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst, TimePoint now) {
    // Callers check usable_for_send() first; current must not be null here.
    Keypair& kp = *current;
    // Rounded up to a multiple of 16, which blurs the true length: 20 bytes become 32, giving a
    // datagram of 16 + 32 + 16 = 64. An empty keep-alive stays 0 and gives 32.
    const std::size_t padded = (packet.size() + 15) / 16 * 16;
    const std::size_t total = kDataHeaderSize + padded + noise::kTag;
    if (dst.size() < total) return TunnResult::err(WgError::DestinationBufferTooSmall);
    auto msg = dst.first(total);
    put_header(msg, kTypeData);
    put_le32(msg, 4, kp.remote_index);
    // Taken before sealing, so a failed seal uses up its number and no nonce serves twice.
    const std::uint64_t counter = kp.send_counter++;
    put_le64(msg, 8, counter);
    auto body = msg.subspan(kDataHeaderSize, padded);
    std::copy(packet.begin(), packet.end(), body.begin());
    std::fill(body.begin() + static_cast<std::ptrdiff_t>(packet.size()), body.end(), 0);
    if (!kp.send.seal(ts2021::nonce_le(counter), {}, body, msg.subspan(kDataHeaderSize)))
      return TunnResult::err(WgError::InvalidPacket);
    sent(now, total);
    // Armed by the first unanswered packet and not pushed back by later ones; a steady sender
    // would otherwise never notice a dead peer. Keep-alives do not arm it, as they need no answer.
    if (!packet.empty() && !new_handshake_due) new_handshake_due = now + kKeepaliveTimeout + kRekeyTimeout;
    // At the age limit only the initiator asks; at the message limit either side does. The keys
    // stay in use meanwhile, and update_timers() sends the initiation.
    if ((kp.initiator && now - kp.created >= kRekeyAfterTime) || kp.send_counter >= kRekeyAfterMessages)
      want_handshake = true;
    return {TunnResultKind::WriteToNetwork, msg, {}, {}};
  }

  // Seals every waiting packet into pending_network (a keep-alive when none
  // waits and `confirm` asks for one).
  void release_queue(TimePoint now, bool confirm, std::span<std::uint8_t> scratch) {
    if (queue.empty() && confirm) queue.emplace_back();
    // Stops when the keys run out and leaves the rest queued. The scratch buffer is reused for
    // each packet, hence the copy into pending_network.
    while (!queue.empty() && usable_for_send(current.get(), now)) {
      const Bytes packet = std::move(queue.front());
      queue.pop_front();
      const TunnResult r = seal_data(packet, scratch, now);
      if (r.kind == TunnResultKind::WriteToNetwork) pending_network.emplace_back(r.data.begin(), r.data.end());
    }
  }

  // Network output comes before the plaintext. An entry leaves its queue before the size check, so
  // callers must bring a buffer large enough for any output.
  TunnResult pop_pending(std::span<std::uint8_t> dst) {
    if (!pending_network.empty()) {
      Bytes d = std::move(pending_network.front());
      pending_network.pop_front();
      if (dst.size() < d.size()) return TunnResult::err(WgError::DestinationBufferTooSmall);
      std::copy(d.begin(), d.end(), dst.begin());
      return {TunnResultKind::WriteToNetwork, dst.first(d.size()), {}, {}};
    }
    if (pending_tunnel) {
      Bytes p = std::move(*pending_tunnel);
      pending_tunnel.reset();
      if (dst.size() < p.size()) return TunnResult::err(WgError::DestinationBufferTooSmall);
      std::copy(p.begin(), p.end(), dst.begin());
      return tunnel_result(dst.first(p.size()));
    }
    return TunnResult::done();
  }

  static TunnResult tunnel_result(std::span<std::uint8_t> packet) {
    TunnResult r;
    r.data = packet;
    // The packet must hold a full IP header: on_data() has checked for 20 or 40 bytes, so the
    // source at 12 to 15 or at 8 to 23 lies inside.
    if ((packet[0] >> 4) == 4) {
      r.kind = TunnResultKind::WriteToTunnelV4;
      r.source = ipv4_from(std::span<const std::uint8_t>(packet).subspan<12, 4>());
    } else {
      r.kind = TunnResultKind::WriteToTunnelV6;
      r.source = ipv6_from(std::span<const std::uint8_t>(packet).subspan<8, 16>());
    }
    return r;
  }

  // A rekey asked for while the old keys were in use (packets sent on them
  // during the handshake) is answered by the keys that just replaced them.
  // Kept, it would start another handshake at once, before the peer has seen
  // the new keys confirmed; the peer would then drop them for the newer
  // ones while this side still sends on them.
  void fresh_current() { want_handshake = false; }

  void install_keys(std::unique_ptr<Keypair> kp, TimePoint now) {
    keys_born = now;
    last_handshake = now;
    // An initiator knows from the response that the peer has these keys, so it sends on them at
    // once. The responder cannot yet know that its response arrived, so its keys wait in `next`.
    if (kp->initiator) {
      previous = std::move(current);
      current = std::move(kp);
      fresh_current();
    } else {
      next = std::move(kp);
    }
  }

  TunnResult on_initiation(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                           std::span<std::uint8_t> dst, TimePoint now) {
    if (auto stop = check_macs(source, msg, dst, now)) return *stop;
    Timestamp ts;
    auto st = noise::read_initiation(noise::kWireGuardConstruction, text(noise::kWireGuardIdentifier), self,
                                     msg.subspan(8, noise::initiation_size(kTimestampSize)), ts);
    if (!st) return TunnResult::err(WgError::InvalidAeadTag);
    if (st->remote_static != peer_public) return TunnResult::err(WgError::WrongKey);
    // Compared after decryption, so only stamps the peer made count. Equal is refused too: a
    // repeated initiation gets no new session.
    if (std::memcmp(ts.data(), greatest_timestamp.data(), ts.size()) <= 0)
      return TunnResult::err(WgError::WrongTai64nTimestamp);
    if (dst.size() < kResponseSize) return TunnResult::err(WgError::DestinationBufferTooSmall);
    auto out = dst.first(kResponseSize);
    put_header(out, kTypeResponse);
    const std::uint32_t index = new_local_index();
    put_le32(out, 4, index);
    std::copy_n(msg.begin() + 4, 4, out.begin() + 8);
    Key32 ephemeral = ts2021::x25519_generate(random);
    const bool ok = noise::write_response(*st, ephemeral, psk, {}, out.subspan(12, noise::response_size(0)));
    ts2021::wipe(ephemeral);
    if (!ok) return TunnResult::err(WgError::WrongKey);
    greatest_timestamp = ts;
    auto [first, second] = st->sym.split();
    // The split yields the initiator's sending key first, so the responder takes the pair in
    // reverse; on_response() takes it in order.
    auto kp = std::make_unique<Keypair>(second, first);
    ts2021::wipe(first);
    ts2021::wipe(second);
    kp->local_index = index;
    kp->remote_index = le32(msg, 4);
    kp->created = now;
    kp->initiator = false;
    install_keys(std::move(kp), now);
    // A peer under load may answer our response with a cookie, and on_cookie() recognises it by
    // this index.
    last_response_index = index;
    add_macs(out, now);
    received(msg.size());
    sent(now, out.size());
    return {TunnResultKind::WriteToNetwork, out, {}, {}};
  }

  TunnResult on_response(std::span<const std::uint8_t> source, std::span<const std::uint8_t> msg,
                         std::span<std::uint8_t> dst, TimePoint now) {
    if (auto stop = check_macs(source, msg, dst, now)) return *stop;
    if (!initiating) return TunnResult::err(WgError::UnexpectedPacket);
    if (le32(msg, 8) != initiating->local_index) return TunnResult::err(WgError::WrongIndex);
    if (!noise::read_response(initiating->noise, self, psk, msg.subspan(12, noise::response_size(0)), {}))
      return TunnResult::err(WgError::InvalidAeadTag);
    auto [first, second] = initiating->noise.sym.split();
    auto kp = std::make_unique<Keypair>(first, second);
    ts2021::wipe(first);
    ts2021::wipe(second);
    kp->local_index = initiating->local_index;
    kp->remote_index = le32(msg, 4);
    kp->created = now;
    kp->initiator = true;
    initiating.reset();
    handshake_in_progress = false;
    install_keys(std::move(kp), now);
    received(msg.size());
    // Confirm the keys to the responder with data, or a keep-alive.
    release_queue(now, true, dst);
    return pop_pending(dst);
  }

  TunnResult on_cookie(std::span<const std::uint8_t> msg, TimePoint now) {
    const std::uint32_t to = le32(msg, 4);
    const bool ours = (initiating && initiating->local_index == to) ||
                      (last_response_index && *last_response_index == to);
    if (!ours || !last_sent_mac1) return TunnResult::err(WgError::WrongIndex);
    Mac value;
    // last_sent_mac1 is the associated data, so a cookie made for another message does not open.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(value.data(), nullptr, nullptr, msg.data() + 32, 32,
                                                   last_sent_mac1->data(), last_sent_mac1->size(),
                                                   msg.data() + 8, cookie_key_peer.data()) != 0)
      return TunnResult::err(WgError::InvalidAeadTag);
    cookie = Cookie{value, now};
    // The next initiation goes out on the retry timer, now with mac2.
    return TunnResult::done();
  }

  TunnResult on_data(std::span<const std::uint8_t> msg, std::span<std::uint8_t> dst, TimePoint now) {
    const std::uint32_t to = le32(msg, 4);
    Keypair* kp = nullptr;
    for (Keypair* k : {current.get(), next.get(), previous.get()})
      if (k && k->local_index == to) kp = k;
    if (!kp) return TunnResult::err(WgError::WrongIndex);
    if (now - kp->created >= kRejectAfterTime) return TunnResult::err(WgError::ConnectionExpired);
    const std::uint64_t counter = le64(msg, 8);
    if (counter >= kRejectAfterMessages) return TunnResult::err(WgError::InvalidCounter);
    // Checked before decryption to drop repeats cheaply, but marked only after open() succeeds: a
    // forged packet must not use up a counter that a real one still needs.
    switch (kp->replay.check(counter)) {
      case ReplayWindow::Verdict::TooOld: return TunnResult::err(WgError::InvalidCounter);
      case ReplayWindow::Verdict::Seen: return TunnResult::err(WgError::DuplicateCounter);
      case ReplayWindow::Verdict::Fresh: break;
    }
    const auto sealed = msg.subspan(kDataHeaderSize);
    const std::size_t plain_len = sealed.size() - noise::kTag;
    if (dst.size() < plain_len) return TunnResult::err(WgError::DestinationBufferTooSmall);
    auto plain = dst.first(plain_len);
    if (!kp->recv.open(ts2021::nonce_le(counter), {}, sealed, plain))
      return TunnResult::err(WgError::InvalidAeadTag);
    kp->replay.mark(counter);
    received(msg.size());
    bool confirmed = false;
    // The first packet on `next` proves that the initiator holds the keys, so only now do they
    // become current. The old current stays as previous for late packets.
    if (kp == next.get()) {
      previous = std::move(current);
      current = std::move(next);
      fresh_current();
      confirmed = true;
    }
    if (current && current->initiator && now - current->created >= kRekeyOnReceive) want_handshake = true;

    TunnResult result = TunnResult::done();
    if (!plain.empty()) {
      // Not moved by later packets, so steady one-way traffic still gets a keep-alive each period.
      if (!keepalive_due) keepalive_due = now + kKeepaliveTimeout;
      std::size_t len = 0;
      const unsigned version = plain[0] >> 4;
      // The plaintext is padded to 16, so the IP header tells the true length: a 20-byte IPv4
      // packet arrives as 32 bytes and is cut to 20. IPv6 counts only the payload, so 40 is added.
      if (version == 4 && plain.size() >= 20) {
        len = static_cast<std::size_t>(plain[2]) << 8 | plain[3];
      } else if (version == 6 && plain.size() >= 40) {
        len = 40 + (static_cast<std::size_t>(plain[4]) << 8 | plain[5]);
      } else {
        return TunnResult::err(WgError::InvalidPacket);
      }
      if (len > plain.size() || len < (version == 4 ? 20u : 40u)) return TunnResult::err(WgError::InvalidPacket);
      result = tunnel_result(plain.first(len));
    }
    if (confirmed && !queue.empty()) {
      // Packets that waited for these keys go first; the received packet
      // comes out after them.
      if (result.kind != TunnResultKind::Done) pending_tunnel.emplace(result.data.begin(), result.data.end());
      // dst serves as scratch here and would overwrite the plaintext lying in it, hence the copy
      // first.
      release_queue(now, false, dst);
      return pop_pending(dst);
    }
    return result;
  }

  // last_handshake and the byte counts stay for stats(). With keys_born cleared, the wipe does not
  // repeat until new keys exist.
  void wipe_all() {
    current.reset();
    previous.reset();
    next.reset();
    initiating.reset();
    cookie.reset();
    queue.clear();
    pending_network.clear();
    pending_tunnel.reset();
    handshake_in_progress = false;
    want_handshake = false;
    new_handshake_due.reset();
    keepalive_due.reset();
    keys_born.reset();
  }
};

// ---- tunnel ----------------------------------------------------------------------

Tunnel::Tunnel(const TunnelConfig& config) : s_(std::make_unique<State>(config)) {}
Tunnel::~Tunnel() = default;

TunnResult Tunnel::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst,
                               TimePoint now) {
  State& s = *s_;
  if (s.usable_for_send(s.current.get(), now)) return s.seal_data(packet, dst, now);
  if (!packet.empty()) {
    // A full queue drops its oldest packet, so the newest ones survive a long handshake.
    if (s.queue.size() >= kMaxQueuedPackets) s.queue.pop_front();
    s.queue.emplace_back(packet.begin(), packet.end());
  }
  if (s.handshake_in_progress) return TunnResult::done();
  // Keys we answered with become usable once the initiator's first packet
  // arrives; a handshake of our own would only race them.
  if (s.next && now - s.next->created < kRekeyTimeout) return TunnResult::done();
  if (s.last_initiation_sent && now - *s.last_initiation_sent < kRekeyTimeout) return TunnResult::done();
  return s.send_initiation(dst, now);
}

TunnResult Tunnel::decapsulate(std::span<const std::uint8_t> source, std::span<const std::uint8_t> datagram,
                               std::span<std::uint8_t> dst, TimePoint now) {
  State& s = *s_;
  if (datagram.empty()) return s.pop_pending(dst);
  if (datagram.size() < 4) return TunnResult::err(WgError::IncorrectPacketLength);
  if (datagram[1] != 0 || datagram[2] != 0 || datagram[3] != 0) return TunnResult::err(WgError::WrongPacketType);
  const std::size_t n = datagram.size();
  switch (datagram[0]) {
    case kTypeInitiation:
      // Exact sizes are checked here so that the handlers can use fixed offsets. Data needs at
      // least a header and a tag, which keeps the length subtraction in on_data() from going below
      // zero.
      if (n != kInitiationSize) return TunnResult::err(WgError::IncorrectPacketLength);
      return s.on_initiation(source, datagram, dst, now);
    case kTypeResponse:
      if (n != kResponseSize) return TunnResult::err(WgError::IncorrectPacketLength);
      return s.on_response(source, datagram, dst, now);
    case kTypeCookieReply:
      if (n != kCookieReplySize) return TunnResult::err(WgError::IncorrectPacketLength);
      return s.on_cookie(datagram, now);
    case kTypeData:
      if (n < kDataHeaderSize + noise::kTag) return TunnResult::err(WgError::IncorrectPacketLength);
      return s.on_data(datagram, dst, now);
    default:
      return TunnResult::err(WgError::WrongPacketType);
  }
}

// Returns at most one datagram, so the order matters: wipe, handshake, then keep-alives. What is
// not reached is looked at again on the next tick.
TunnResult Tunnel::update_timers(std::span<std::uint8_t> dst, TimePoint now) {
  State& s = *s_;
  if (s.keys_born && now - *s.keys_born >= kWipeAfter) {
    s.wipe_all();
    return TunnResult::done();
  }
  if (s.handshake_in_progress) {
    // Giving up drops the queue too; a later packet through encapsulate() starts a fresh series.
    if (now - s.attempts_started >= kRekeyAttemptTime) {
      s.initiating.reset();
      s.handshake_in_progress = false;
      s.queue.clear();
      s.want_handshake = false;
      s.new_handshake_due.reset();
      return TunnResult::err(WgError::ConnectionExpired);
    }
    if (now >= s.retry_at) return s.send_initiation(dst, now);
  } else {
    if (s.new_handshake_due && now >= *s.new_handshake_due) {
      s.new_handshake_due.reset();
      s.want_handshake = true;
    }
    // A wish that comes too early stays in want_handshake and is met on a later tick.
    const bool rate_ok = !s.last_initiation_sent || now - *s.last_initiation_sent >= kRekeyTimeout;
    if (s.want_handshake && rate_ok) return s.send_initiation(dst, now);
  }

  // Any message sent (handshake retries included) postpones these.
  const bool usable = s.usable_for_send(s.current.get(), now);
  if (s.keepalive_due && now >= *s.keepalive_due) {
    s.keepalive_due.reset();
    if (usable) return s.seal_data({}, dst, now);
  }
  // The persistent keep-alive holds an existing session (and the path under
  // it) open; it never starts a handshake. Starting one here would restart
  // the attempts every interval after they gave up, for ever, towards a peer
  // that never answers; a new handshake waits for data to send.
  if (usable && s.persistent_keepalive && now - s.last_any_sent.value_or(s.created) >= *s.persistent_keepalive)
    return s.seal_data({}, dst, now);
  return TunnResult::done();
}

TunnelStats Tunnel::stats(TimePoint now) const {
  TunnelStats st;
  if (s_->last_handshake) st.last_handshake_age = now - *s_->last_handshake;
  st.tx_bytes = s_->tx_bytes;
  st.rx_bytes = s_->rx_bytes;
  return st;
}

// Lets a test come near the message limits without sending that many packets; without current keys
// it does nothing.
void Tunnel::set_send_counter_for_test(std::uint64_t counter) {
  if (s_->current) s_->current->send_counter = counter;
}

std::size_t Tunnel::queued_packets() const { return s_->queue.size(); }

// True for expired keys too, until wipe_all() removes them; usable_for_send() is the test for
// sending.
bool Tunnel::has_keys() const { return s_->current || s_->next || s_->previous; }

}  // namespace pemvo::wg
