// The road's texts, messages and limits: no I/O here.
#include <algorithm>

#include "base/encoding.h"
#include "base/random.h"
#include "rd_client/road.h"
#include "rd_core/crypto.h"
#include "rd_core/peer.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_client {

namespace rp = rd_proto;

// Adds `port` only where the text has none. With port 80, "host" becomes "host:80", "host:5"
// stays, and both "::1" and "[::1]" become "[::1]:80". Empty text gives ":80", so callers must
// rule it out first.
std::string host_with_port(std::string_view text, uint16_t port) {
  const std::string t(rd_core::trim_unicode_space(text));
  const std::string suffix = ":" + std::to_string(port);
  if (!t.empty() && t.front() == '[') {
    if (t.find("]:") != std::string::npos) return t;
    return t + suffix;
  }
  const auto colons = std::count(t.begin(), t.end(), ':');
  if (colons == 0) return t + suffix;
  if (colons == 1) return t;
  return "[" + t + "]" + suffix;  // a bare IPv6 address
}

std::string server_key_text(const ConnectOpts& opts) {
  return std::string(rd_core::trim_unicode_space(opts.key));
}

// Without a relay setting, the ID server's host is used with its port cut off, so that
// relay_connect can add the relay's own default. "h:5" gives "h"; "::1" gives "[::1]", whose
// brackets keep its colons from being taken for a port.
std::string default_relay(const ConnectOpts& opts) {
  const std::string_view relay = rd_core::trim_unicode_space(opts.relay);
  if (!relay.empty()) return std::string(relay);
  const std::string a =
      host_with_port(rd_core::trim_unicode_space(opts.server), kDefaultIdServerPort);
  if (!a.empty() && a.front() == '[') {
    if (auto close = a.find(']'); close != std::string::npos) return a.substr(0, close + 1);
  }
  const auto colon = a.rfind(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

std::string random_uuid_text() {
  uint8_t b[16];
  base::OsRandom::instance().fill(b);
  // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in byte 8.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = base::hex_encode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Allows six times what the punch exchange took, within bounds: with bounds of 1000 and 3000 ms,
// 200 ms gives 1200 and 900 ms gives 3000. `direct_min` must not exceed `direct_cap`, as
// std::clamp is undefined otherwise.
std::chrono::milliseconds direct_limit(std::chrono::steady_clock::duration elapsed, bool is_local,
                                       bool symmetric, const ClientTiming& timing) {
  if (is_local || symmetric) return timing.direct_min;
  const auto six = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed * 6);
  return std::clamp(six, timing.direct_min, timing.direct_cap);
}

rp::RendezvousMessage punch_hole_request(std::string_view peer_id, std::string_view key,
                                         bool force_relay) {
  rp::PunchHoleRequest r;
  r.id = std::string(peer_id);
  // A forced relay also reports a symmetric NAT, the kind hole punching generally cannot cross.
  r.nat_type = force_relay ? rp::NatType::kSymmetric : rp::NatType::kUnknownNat;
  r.licence_key = std::string(key);
  r.version = std::string(rd_core::kPeerVersion);
  r.force_relay = force_relay;
  rp::RendezvousMessage m;
  m.set_punch_hole_request(std::move(r));
  return m;
}

rp::RendezvousMessage relay_request_to_server(std::string_view peer_id, std::string_view uuid,
                                              std::string_view relay, std::string_view key,
                                              bool secure) {
  rp::RequestRelay r;
  r.id = std::string(peer_id);
  r.uuid = std::string(uuid);
  r.relay_server = std::string(relay);
  r.secure = secure;
  r.licence_key = std::string(key);
  rp::RendezvousMessage m;
  m.set_request_relay(std::move(r));
  return m;
}

// `uuid` must be the one agreed with the ID server.
rp::RendezvousMessage relay_request_to_relay(std::string_view peer_id, std::string_view uuid,
                                             std::string_view key) {
  return relay_request_to_server(peer_id, uuid, "", key, false);
}

RoadResult<PunchAnswer> read_punch_answer(const rp::PunchHoleResponse& r) {
  // Checked first, so the other fields are read only from an answer that reports no failure.
  if (auto failure = rd_rules::punch_failure(r)) {
    return ConnectError{std::move(failure->code), std::move(failure->text)};
  }
  PunchAnswer a;
  a.addr = rd_core::decode_socket_addr(r.socket_addr.span());
  a.signed_pk = r.pk.to_vector();
  a.relay_server = r.relay_server;
  // An answer that leaves this out counts as not local.
  a.is_local = r.is_local().value_or(false);
  a.symmetric = r.nat_type() == rp::NatType::kSymmetric;
  return a;
}

}  // namespace pemvo::rd_client
