// The host's side of the rendezvous protocol without any I/O: server and
// relay address texts, the canonical IP rule, the registration state
// machine (fed with datagrams and the current time, answering with what to
// send and do), the retry back-off, the punch-or-relay choice, the NAT
// verdict and the messages the roads write.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rd_core/socket_addr.h"
#include "rd_host/identity.h"

namespace pemvo::rd_host {

// The name with which several log messages begin.
inline constexpr std::string_view kProtocolLabel = "RD";
inline constexpr uint16_t kDefaultIdServerPort = 21116;
inline constexpr uint16_t kDefaultRelayPort = 21117;

// `text` as it stands when it ends in ":port" (a non-empty part before the
// last colon without another colon, the port ASCII digits with an optional
// "+", leading zeros allowed, at most 65535); otherwise text + ":" + port.
std::string with_default_port(std::string_view text, uint16_t default_port);

// IPv4-mapped and IPv4-compatible IPv6 addresses (but not ::1) stand for
// their IPv4 address; everything else for itself. The port is kept.
rd_core::SocketAddr canonical_ip(const rd_core::SocketAddr& addr);
// Same family and equal canonical IP address; ports never compared.
bool same_host(const rd_core::SocketAddr& a, const rd_core::SocketAddr& b);

// 1 s, 2 s, 4 s ... capped at 30 s.
std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds delay,
                                           std::chrono::milliseconds cap = std::chrono::seconds(30));

// NatType numbers.
inline constexpr uint8_t kNatUnknown = 0;
inline constexpr uint8_t kNatAsymmetric = 1;
inline constexpr uint8_t kNatSymmetric = 2;

// A PunchHole goes to the relay road when either side is behind a symmetric NAT.
inline bool punch_goes_to_relay(int32_t order_nat, uint8_t own_nat) {
  return order_nat == kNatSymmetric || own_nat == kNatSymmetric;
}
// Equal reported ports: the NAT keeps the port (cone); else symmetric.
inline uint8_t nat_from_ports(int32_t first, int32_t second) {
  return first == second ? kNatAsymmetric : kNatSymmetric;
}
// "錐型（可以打洞直連）" or "對稱型（打不了洞，走中繼）".
std::string_view nat_text(uint8_t nat);

// ---- registration ------------------------------------------------------

struct RegistrationTiming {
  std::chrono::milliseconds period{12000};         // RegisterPeer every period
  std::chrono::milliseconds silence_limit{36000};  // more than this without a datagram: fail
};

// What a datagram from the ID server asks of the host.
struct Order {
  enum class Kind {
    None,           // nothing to do (undecodable, unknown or unsolicited)
    SendRegisterPk, // the server wants our key: call register_pk() and send it
    Confirmed,      // RegisterPeerResponse without request_pk: registered, no log
    PkOk,           // RegisterPkResponse OK
    ChangeId,       // UUID_MISMATCH or ID_EXISTS answering our RegisterPk
    TooFrequent,
    PkFailed,       // any other result; `result` holds it
    Lan,            // FetchLocalAddr
    Punch,          // PunchHole (the caller picks punch or relay road)
    Relay,          // RequestRelay
  };
  Kind kind = Kind::None;
  int32_t result = 0;             // PkFailed, ChangeId
  std::vector<uint8_t> socket_addr;
  std::string relay_server;
  std::optional<std::string> uuid;  // Relay
  int32_t nat_type = 0;             // Punch
  // Why a change of ID was not acted on (kind None); empty otherwise.
  std::string ignored_reason;
};

// One registration pass, driven by the caller's clock. Ticks fall on
// start + k * period; a late caller gets the missed ticks one after another.
class RegistrationCore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  RegistrationCore(TimePoint start, RegistrationTiming timing = {});

  TimePoint next_tick() const { return next_tick_; }
  // At or after next_tick(): the RegisterPeer datagram for `id`, or the
  // error "ID 伺服器 {server} 沒有回應" when more than the silence limit has
  // passed since the last datagram (or the start). Advances next_tick().
  base::Result<std::vector<uint8_t>> tick(TimePoint now, std::string_view id,
                                          std::string_view server_text);
  // A datagram whose source is the server address (the caller drops all
  // others). Every one counts as a sign of life, even one that does not
  // decode.
  Order on_datagram(TimePoint now, std::span<const uint8_t> bytes);
  // The RegisterPk datagram; remembers when it was sent, so that a refusal
  // of the ID is acted on only in answer to it.
  std::vector<uint8_t> register_pk(TimePoint now, const Identity& identity,
                                   std::span<const uint8_t> public_key);

 private:
  RegistrationTiming timing_;
  TimePoint next_tick_;
  TimePoint last_seen_;
  std::optional<TimePoint> pk_sent_at_;  // a RegisterPk not yet answered
};

// ---- messages of the roads and the NAT test (encoded RendezvousMessage) ----

std::vector<uint8_t> encode_local_addr(std::span<const uint8_t> socket_addr,
                                       std::span<const uint8_t> local_addr,
                                       std::string_view relay_server, std::string_view id);
std::vector<uint8_t> encode_punch_hole_sent(std::span<const uint8_t> socket_addr, std::string_view id,
                                            std::string_view relay_server, uint8_t nat_type);
std::vector<uint8_t> encode_relay_response(std::span<const uint8_t> socket_addr, std::string_view uuid,
                                           std::string_view relay_server, std::string_view id);
std::vector<uint8_t> encode_test_nat_request();
// The port of a TestNatResponse, or the error "TestNat 回應不對：" + the
// rendering of the message's variant; a parse error as it stands.
base::Result<int32_t> parse_test_nat_response(std::span<const uint8_t> payload);

}  // namespace pemvo::rd_host
