/*
 * Holds the parts of the rendezvous protocol that need no socket: address and port rules, the
 * registration state and the encoding of messages. RegistrationCore is handed the time and the
 * received bytes, and gives back bytes to send or an Order to carry out. Its tick, register_pk and
 * on_datagram share the time of the last datagram and of the last RegisterPk, so one core has to
 * see both directions of the traffic. The encode functions below it keep no state.
 */
#include "rd_host/rendezvous.h"

#include <fmt/format.h>

#include "rd_core/peer.h"
#include "rd_host/rendezvous_text.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host {

namespace proto = rd_proto;
using base::Error;
using base::Result;

namespace {

// Accepts an optional plus sign and then digits up to 65535; "+80" passes, while "" and "+" do
// not. The range is tested after each digit, so v cannot overflow however long the text is.
bool is_port_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  return true;
}

std::vector<uint8_t> encode(const proto::RendezvousMessage& m) { return proto::encode_message(m); }

}  // namespace

// Keeps the text when it already is a name, one colon and a valid port. With a default of 80,
// "host:5000" stays as it is and "host" becomes "host:80".
std::string with_default_port(std::string_view text, uint16_t default_port) {
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view before = text.substr(0, colon);
    if (!before.empty() && before.find(':') == std::string_view::npos &&
        is_port_number(text.substr(colon + 1))) {
      return std::string(text);
    }
  }
  return fmt::format("{}:{}", text, default_port);
}

rd_core::SocketAddr canonical_ip(const rd_core::SocketAddr& addr) {
  if (!addr.is_v6) return addr;
  const auto& o = addr.octets;
  bool zero10 = true;
  for (int i = 0; i < 10; ++i) zero10 = zero10 && o[i] == 0;
  const bool group6_ok = (o[10] == 0 && o[11] == 0) || (o[10] == 0xff && o[11] == 0xff);
  // ::1 also starts with twelve zero bytes and would otherwise turn into 0.0.0.1.
  bool loopback = zero10 && o[10] == 0 && o[11] == 0 && o[12] == 0 && o[13] == 0 && o[14] == 0 && o[15] == 1;
  if (!zero10 || !group6_ok || loopback) return addr;
  return rd_core::SocketAddr::v4(o[12], o[13], o[14], o[15], addr.port);
}

bool same_host(const rd_core::SocketAddr& a, const rd_core::SocketAddr& b) {
  const auto ca = canonical_ip(a), cb = canonical_ip(b);
  if (ca.is_v6 != cb.is_v6) return false;
  if (!ca.is_v6) return ca.v4_octets() == cb.v4_octets();
  return ca.octets == cb.octets;
}

// Doubles up to the cap: with a cap of 10 s, a delay of 1 s grows to 2, 4, 8 and then 10 s, where
// it stays.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay, std::chrono::milliseconds cap) {
  return std::min(delay * 2, cap);
}

// Any value other than kNatAsymmetric, an undetermined one included, gets the text for relaying.
std::string_view nat_text(uint8_t nat) {
  return nat == kNatAsymmetric ? "錐型（可以打洞直連）" : "對稱型（打不了洞，走中繼）";
}

// ---- registration ----------------------------------------------------------

RegistrationCore::RegistrationCore(TimePoint start, RegistrationTiming timing)
    : timing_(timing), next_tick_(start), last_seen_(start) {}

// Gives the RegisterPeer to send for this period, or an error once the server has been silent for
// longer than the limit. last_seen_ begins at the start time, so a new core also has the full
// limit to get its first answer.
Result<std::vector<uint8_t>> RegistrationCore::tick(TimePoint now, std::string_view id,
                                                    std::string_view server_text) {
  // Counted from the planned time and not from now, so a late call does not shift the later ticks.
  next_tick_ += timing_.period;
  if (now - last_seen_ > timing_.silence_limit) {
    return Error(fmt::format("ID 伺服器 {} 沒有回應", server_text));
  }
  proto::RendezvousMessage m;
  auto& rp = m.mutable_register_peer();
  rp.id = std::string(id);
  rp.serial = 0;
  return encode(m);
}

std::vector<uint8_t> RegistrationCore::register_pk(TimePoint now, const Identity& identity,
                                                   std::span<const uint8_t> public_key) {
  // Noted when the message is built. on_datagram measures the age of an answer from here, so the
  // bytes should be sent at once.
  pk_sent_at_ = now;
  proto::RendezvousMessage m;
  auto& pk = m.mutable_register_pk();
  pk.id = identity.id;
  pk.uuid = proto::Bytes::copy_of(std::string_view(identity.uuid));
  pk.pk = proto::Bytes::copy_of(public_key);
  return encode(m);
}

// Translates one datagram into an Order. Bytes that do not decode, and messages that have no case
// here, give the Order with its kind as constructed.
Order RegistrationCore::on_datagram(TimePoint now, std::span<const uint8_t> bytes) {
  // Set before decoding, so any datagram handed in ends the silence that tick measures.
  last_seen_ = now;
  Order order;
  auto decoded = proto::decode_message<proto::RendezvousMessage>(bytes);
  if (!decoded.ok()) return order;
  proto::RendezvousMessage& m = *decoded;
  using Case = proto::RendezvousMessage::UnionCase;
  switch (m.union_case()) {
    case Case::kRegisterPeerResponse:
      order.kind = m.register_peer_response()->request_pk ? Order::Kind::SendRegisterPk
                                                          : Order::Kind::Confirmed;
      break;
    case Case::kRegisterPkResponse: {
      const int32_t result = static_cast<int32_t>(m.register_pk_response()->result);
      // Only an answer to a RegisterPk we sent within the last period may
      // cost the device its ID, and only once per RegisterPk: a forged or
      // repeated datagram must not renumber the device.
      const bool answers_ours =
          pk_sent_at_.has_value() && now - *pk_sent_at_ <= timing_.period;
      // Cleared whatever the result is. With a period of 15 s and a RegisterPk at 0 s, result 2 at
      // 3 s gives ChangeId; a second copy at 4 s finds no time here and only sets ignored_reason.
      pk_sent_at_.reset();
      order.result = result;
      switch (result) {
        case 0:
          order.kind = Order::Kind::PkOk;
          break;
        case 2:
        case 3:
          if (answers_ours) {
            order.kind = Order::Kind::ChangeId;
          } else {
            order.ignored_reason = "no RegisterPk of ours is waiting for this answer";
          }
          break;
        case 4:
          order.kind = Order::Kind::TooFrequent;
          break;
        default:
          order.kind = Order::Kind::PkFailed;
      }
      break;
    }
    case Case::kPunchHole: {
      const auto& p = *m.punch_hole();
      order.kind = Order::Kind::Punch;
      // Copied into the Order, because the decoded message ends with this function.
      order.socket_addr.assign(p.socket_addr.span().begin(), p.socket_addr.span().end());
      order.relay_server = p.relay_server;
      order.nat_type = static_cast<int32_t>(p.nat_type);
      break;
    }
    case Case::kFetchLocalAddr: {
      const auto& f = *m.fetch_local_addr();
      order.kind = Order::Kind::Lan;
      order.socket_addr.assign(f.socket_addr.span().begin(), f.socket_addr.span().end());
      order.relay_server = f.relay_server;
      break;
    }
    case Case::kRequestRelay: {
      const auto& r = *m.request_relay();
      order.kind = Order::Kind::Relay;
      order.socket_addr.assign(r.socket_addr.span().begin(), r.socket_addr.span().end());
      order.relay_server = r.relay_server;
      order.uuid = r.uuid;
      break;
    }
    default:
      break;
  }
  return order;
}

// ---- messages of the roads -----------------------------------------------

std::vector<uint8_t> encode_local_addr(std::span<const uint8_t> socket_addr,
                                       std::span<const uint8_t> local_addr,
                                       std::string_view relay_server, std::string_view id) {
  proto::RendezvousMessage m;
  auto& l = m.mutable_local_addr();
  l.socket_addr = proto::Bytes::copy_of(socket_addr);
  l.local_addr = proto::Bytes::copy_of(local_addr);
  l.relay_server = std::string(relay_server);
  l.id = std::string(id);
  l.version = std::string(rd_core::kPeerVersion);
  return encode(m);
}

std::vector<uint8_t> encode_punch_hole_sent(std::span<const uint8_t> socket_addr, std::string_view id,
                                            std::string_view relay_server, uint8_t nat_type) {
  proto::RendezvousMessage m;
  auto& p = m.mutable_punch_hole_sent();
  p.socket_addr = proto::Bytes::copy_of(socket_addr);
  p.id = std::string(id);
  p.relay_server = std::string(relay_server);
  p.nat_type = static_cast<proto::NatType>(nat_type);
  p.version = std::string(rd_core::kPeerVersion);
  p.upnp_port = 0;
  return encode(m);
}

std::vector<uint8_t> encode_relay_response(std::span<const uint8_t> socket_addr, std::string_view uuid,
                                           std::string_view relay_server, std::string_view id) {
  proto::RendezvousMessage m;
  auto& r = m.mutable_relay_response();
  r.socket_addr = proto::Bytes::copy_of(socket_addr);
  r.uuid = std::string(uuid);
  r.relay_server = std::string(relay_server);
  // id and pk share one union in this message, so the id goes through a setter that also selects
  // the member.
  r.set_id(std::string(id));
  r.version = std::string(rd_core::kPeerVersion);
  return encode(m);
}

std::vector<uint8_t> encode_test_nat_request() {
  proto::RendezvousMessage m;
  m.mutable_test_nat_request().serial = 0;
  return encode(m);
}

// Tells two failures apart: bytes that do not decode give the decoder's error, and a message of
// another kind is written out in the error text.
Result<int32_t> parse_test_nat_response(std::span<const uint8_t> payload) {
  auto decoded = proto::decode_message<proto::RendezvousMessage>(payload);
  if (!decoded.ok()) return std::move(decoded).error();
  if (!decoded->has_test_nat_response()) {
    return Error("TestNat 回應不對：" + render_rendezvous_slot(*decoded));
  }
  return decoded->test_nat_response()->port;
}

}  // namespace pemvo::rd_host
