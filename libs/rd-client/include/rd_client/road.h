// The controller's road to a host: ask the ID server where the host is,
// then connect directly from the same local port (hole punching, or the LAN
// when the server says the host is on ours), falling back to a relay that
// the ID server arranges. Sockets stay out of this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "rd_core/frame_io.h"
#include "rd_core/socket_addr.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_client {

using rd_core::Awaitable;
using rd_core::TcpSocket;

inline constexpr uint16_t kDefaultIdServerPort = 21116;
inline constexpr uint16_t kDefaultRelayPort = 21117;

// Connect options as the desktop settings give them.
struct ConnectOpts {
  std::string server;  // host[:port], IPv6 bare or in brackets
  std::string relay;   // same forms, may be empty
  std::string key;     // the ID server's public key, base64, may be empty
  bool force_relay = false;
};

// The waits of the road and of the session; tests shrink them.
struct ClientTiming {
  std::chrono::milliseconds connect{18000};     // one TCP connect, resolving included
  std::chrono::milliseconds answer{18000};      // the ID server's answer to a relay request
  std::chrono::milliseconds punch_unit{3000};   // attempt n waits n units
  std::chrono::milliseconds direct_min{1000};   // also the limit on the LAN or behind symmetric NAT
  std::chrono::milliseconds direct_cap{18000};
  std::chrono::milliseconds tick{3000};         // the session's probe period
};

struct ConnectError {
  std::string code;
  std::string message;
  bool operator==(const ConnectError&) const = default;
};

// A value or the road's error.
template <class T>
class RoadResult {
 public:
  RoadResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  RoadResult(ConnectError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const ConnectError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ConnectError> v_;
};

using SocketPtr = std::unique_ptr<TcpSocket, void (*)(TcpSocket*)>;
// An empty socket pointer (no socket).
SocketPtr no_socket();
// Takes over a connected socket.
SocketPtr own_socket(TcpSocket&& socket);

struct PeerConnection {
  SocketPtr stream = no_socket();   // TCP_NODELAY on
  std::vector<uint8_t> signed_pk;   // the host's signed identity from the ID server, may be empty
  std::string route;                // "direct", "lan" or "relay"
};

// ---- texts ----

// `text` trimmed, with `port` added when it has none; a bare IPv6 address
// is put in brackets.
std::string host_with_port(std::string_view text, uint16_t port);
// The key text the viewer opens the signed key with: `key` trimmed.
std::string server_key_text(const ConnectOpts& opts);
// The relay to ask for: `relay`, else the ID server's host without its port.
std::string default_relay(const ConnectOpts& opts);
// A random version-4 UUID, lower case, 8-4-4-4-12.
std::string random_uuid_text();

// The limit of the direct attempt: direct_min on the LAN or behind a
// symmetric NAT, else six times the answer's delay within min..cap.
std::chrono::milliseconds direct_limit(std::chrono::steady_clock::duration elapsed, bool is_local,
                                       bool symmetric, const ClientTiming& timing);

// ---- messages ----

rd_proto::RendezvousMessage punch_hole_request(std::string_view peer_id, std::string_view key,
                                               bool force_relay);
// To the ID server (relay named, `secure` as given) or to the relay server
// (no relay, never secure).
rd_proto::RendezvousMessage relay_request_to_server(std::string_view peer_id, std::string_view uuid,
                                                    std::string_view relay, std::string_view key,
                                                    bool secure);
rd_proto::RendezvousMessage relay_request_to_relay(std::string_view peer_id, std::string_view uuid,
                                                   std::string_view key);

// What a PunchHoleResponse with an address tells the road.
struct PunchAnswer {
  std::optional<rd_core::SocketAddr> addr;  // nothing: not an address
  std::vector<uint8_t> signed_pk;
  std::string relay_server;
  bool is_local = false;
  bool symmetric = false;
};
// The answer, or the refusal of a response without an address.
RoadResult<PunchAnswer> read_punch_answer(const rd_proto::PunchHoleResponse& r);

// ---- transport ----

// Resolves (off the I/O threads) and connects within timing.connect, with
// SO_REUSEADDR set so that a later bind to the same local port works while
// this connection lingers in TIME_WAIT. Errors carry `code` and the message
// "connect ADDR: ERROR" or "connect ADDR: timed out".
Awaitable<RoadResult<SocketPtr>> connect_tcp(std::string address, std::string code,
                                             const ClientTiming& timing);
// One frame holding the message; the system's error as it is.
Awaitable<base::Status> send_rendezvous(TcpSocket& socket, const rd_proto::RendezvousMessage& m);
// The next message worth answering within `limit`, or nothing.
Awaitable<std::optional<rd_proto::RendezvousMessage>> recv_rendezvous(
    rd_core::FrameReader& reader, std::chrono::steady_clock::duration limit);
// From `local` (bound, SO_REUSEADDR) when the families match; when that
// attempt fails, once more unbound. No limit of its own.
Awaitable<base::Result<SocketPtr>> connect_direct(rd_core::SocketAddr peer, rd_core::SocketAddr local);

// ---- roads ----

// Asks the ID server (three attempts) for a relay session and joins it.
Awaitable<RoadResult<SocketPtr>> request_relay(std::string server_address, std::string peer_id,
                                               std::string relay, std::string key, bool secure,
                                               const ClientTiming& timing);
// Joins a relay session: connect, send the request, return the stream.
Awaitable<RoadResult<SocketPtr>> relay_connect(std::string relay, std::string peer_id, std::string uuid,
                                               std::string key, const ClientTiming& timing);
// The whole road: one connected stream to the host.
Awaitable<RoadResult<PeerConnection>> rendezvous_connect(ConnectOpts opts, std::string peer_id,
                                                         ClientTiming timing = {});

}  // namespace pemvo::rd_client
