// The road's sockets: connects with limits, the direct attempt from the ID
// server connection's port, the punch exchange and the relay requests.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/log.h"
#include "rd_client/road.h"
#include "rd_core/crypto.h"
#include "rd_rules/rendezvous_reader.h"

namespace pemvo::rd_client {

namespace asio = boost::asio;
namespace rp = rd_proto;
using asio::ip::tcp;
using rd_core::SocketAddr;

namespace {

// With this token an awaited call returns its error code as a tuple element instead of throwing,
// so a failed connect can be followed by a try at the next address.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The deleter travels inside each SocketPtr; dropping the pointer destroys the socket, which
// closes the connection. The early returns below rely on this for their cleanup.
void delete_socket(TcpSocket* s) { delete s; }
SocketPtr own(TcpSocket&& s) { return SocketPtr(new TcpSocket(std::move(s)), &delete_socket); }

// Best effort: a refusal costs only latency, so it must not fail a connection that already works.
void set_nodelay(TcpSocket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

tcp::endpoint endpoint_of(const SocketAddr& a) {
  if (a.is_v6) return {asio::ip::address_v6(a.octets), a.port};
  return {asio::ip::address_v4(a.v4_octets()), a.port};
}

SocketAddr addr_of(const tcp::endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return SocketAddr::v4(b[0], b[1], b[2], b[3], e.port());
  }
  return SocketAddr::v6(ip.to_v6().to_bytes(), e.port());
}

// "host:port" or "[v6]:port" split for the resolver.
std::pair<std::string, std::string> split_address(const std::string& address) {
  // "[::1]:21" has "]:" at index 4, giving "::1" and "21": the resolver wants the address without
  // brackets. A bracketed text without a port comes back whole, with an empty port.
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close != std::string::npos) return {address.substr(1, close - 1), address.substr(close + 2)};
    return {address, ""};
  }
  // The last colon separates the port, so a bare IPv6 address would be cut wrongly here. The
  // callers in this file pass what host_with_port returned, which puts such an address in
  // brackets.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Every resolved address in turn; the last error's text when none connects.
Awaitable<RoadResult<SocketPtr>> resolve_and_connect(std::string address, std::string code) {
  auto ex = co_await asio::this_coro::executor;
  const auto [host, port] = split_address(address);
  auto failed = [&](const std::string& text) {
    return ConnectError{code, "connect " + address + ": " + text};
  };
  // The resolver works on its own thread, never on the session's.
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rec) co_return failed(rec.message());
  if (results.empty()) co_return failed("could not resolve to any address");
  std::string last;
  for (const auto& entry : results) {
    const tcp::endpoint ep = entry.endpoint();
    // Each address gets a fresh socket, opened for its own protocol: the results can mix IPv4 and
    // IPv6, and a socket whose connect failed is not used again. Each later step runs only if `ec`
    // is still clear, so `last` ends up with the first error of the last address tried.
    TcpSocket s(ex);
    boost::system::error_code ec;
    s.open(ep.protocol(), ec);
    // The direct attempt later binds this connection's local port while it
    // lingers in TIME_WAIT; Linux allows that only when both sockets have
    // SO_REUSEADDR.
    if (!ec) s.set_option(asio::socket_base::reuse_address(true), ec);
    // A port of our own, taken by bind rather than by connect: connect may
    // hand out a port that lingering connections to other peers still hold,
    // and one of those without SO_REUSEADDR would make that later bind fail.
    if (!ec) s.bind(tcp::endpoint(ep.protocol(), 0), ec);
    if (!ec) std::tie(ec) = co_await s.async_connect(ep, use_tuple);
    if (!ec) {
      set_nodelay(s);
      co_return own(std::move(s));
    }
    last = ec.message();
  }
  co_return failed(last);
}

// One attempt at one address. With `bind` set the connection leaves from that local port,
// otherwise the system picks one. TCP_NODELAY is left unset, so the caller sets it on the
// connection it keeps.
Awaitable<base::Result<SocketPtr>> connect_from(SocketAddr peer, std::optional<SocketAddr> bind) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint target = endpoint_of(peer);
  TcpSocket s(ex);
  boost::system::error_code ec;
  s.open(target.protocol(), ec);
  if (!ec && bind) {
    // The option must be set before bind, which is the call that checks whether the port may be
    // shared.
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) s.bind(endpoint_of(*bind), ec);
  }
  if (!ec) std::tie(ec) = co_await s.async_connect(target, use_tuple);
  if (ec) co_return base::Error(ec.message());
  co_return own(std::move(s));
}

void close_socket(TcpSocket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

}  // namespace

SocketPtr no_socket() { return SocketPtr(nullptr, &delete_socket); }
SocketPtr own_socket(TcpSocket&& socket) { return own(std::move(socket)); }

// `timing` is a reference held across suspensions, so the caller must keep it alive until the
// await is over.
Awaitable<RoadResult<SocketPtr>> connect_tcp(std::string address, std::string code,
                                             const ClientTiming& timing) {
  // A single limit covers the name lookup and all the addresses together, so one address that
  // hangs can use up the time of those after it. An empty `r` means the limit passed; otherwise it
  // holds the socket or the connect error.
  auto r = co_await base::with_timeout(timing.connect, resolve_and_connect(address, code));
  if (!r) co_return ConnectError{code, "connect " + address + ": timed out"};
  co_return std::move(*r);
}

Awaitable<base::Status> send_rendezvous(TcpSocket& socket, const rp::RendezvousMessage& m) {
  const std::vector<uint8_t> payload = rp::encode_message(m);
  co_return co_await rd_core::write_frame(socket, payload);
}

Awaitable<std::optional<rp::RendezvousMessage>> recv_rendezvous(rd_core::FrameReader& reader,
                                                                std::chrono::steady_clock::duration limit) {
  co_return co_await rd_rules::read_rendezvous(reader, limit);
}

Awaitable<base::Result<SocketPtr>> connect_direct(SocketAddr peer, SocketAddr local) {
  std::optional<SocketAddr> bind;
  // A socket of one IP family cannot be bound to an address of the other, so the old port is
  // reused only when both families match.
  if (local.is_v6 == peer.is_v6) bind = local;
  if (bind) {
    // Leaving from the port the ID server saw gives a NAT the chance to keep the same outside
    // mapping, which is what hole punching depends on. Both tries run under the caller's one
    // limit: if this one hangs instead of failing, the second is not reached.
    auto first = co_await connect_from(peer, bind);
    if (first.ok()) co_return std::move(*first);
    PEMVO_DEBUG("rd_client", "從原埠直連不成，改用新埠", {"error", first.error()});
  }
  co_return co_await connect_from(peer, std::nullopt);
}

Awaitable<RoadResult<SocketPtr>> relay_connect(std::string relay, std::string peer_id, std::string uuid,
                                               std::string key, const ClientTiming& timing) {
  const std::string address = host_with_port(relay, kDefaultRelayPort);
  auto connected = co_await connect_tcp(address, "relay_connect", timing);
  if (!connected.ok()) co_return connected.error();
  SocketPtr s = std::move(*connected);
  const rp::RendezvousMessage request = relay_request_to_relay(peer_id, uuid, key);
  // No answer is read here. Whatever arrives next on this socket is left for the reader of whoever
  // receives it.
  auto sent = co_await send_rendezvous(*s, request);
  if (!sent.ok()) co_return ConnectError{"relay_connect", sent.error().message()};
  co_return std::move(s);
}

// Asks the ID server to bring the host to the relay, then joins that relay. Only a missing or
// unrelated answer leads to another attempt, three at most; a failed connect or send and a refusal
// each end it at once.
Awaitable<RoadResult<SocketPtr>> request_relay(std::string server_address, std::string peer_id,
                                               std::string relay, std::string key, bool secure,
                                               const ClientTiming& timing) {
  std::optional<std::string> refusal;
  std::optional<std::string> accepted_uuid;
  for (int attempt = 1; attempt <= 3 && !refusal && !accepted_uuid; ++attempt) {
    auto connected = co_await connect_tcp(server_address, "rendezvous_connect", timing);
    if (!connected.ok()) co_return connected.error();
    SocketPtr s = std::move(*connected);
    // Each attempt has its own connection and its own uuid, so the uuid kept is the one whose
    // request was answered.
    const std::string uuid = random_uuid_text();
    const rp::RendezvousMessage request = relay_request_to_server(peer_id, uuid, relay, key, secure);
    auto sent = co_await send_rendezvous(*s, request);
    if (!sent.ok()) co_return ConnectError{"relay_failed", sent.error().message()};
    rd_core::FrameReader reader(*s);
    auto answer = co_await recv_rendezvous(reader, timing.answer);
    if (answer && answer->relay_response()) {
      const auto& rr = *answer->relay_response();
      if (!rr.refuse_reason.empty()) {
        refusal = rr.refuse_reason;
      } else {
        accepted_uuid = uuid;  // ours: the relay is joined with what we sent
      }
    }
    close_socket(*s);
  }
  if (refusal) co_return ConnectError{"relay_refused", *refusal};
  if (!accepted_uuid) co_return ConnectError{"relay_failed", "Timeout"};
  // Joins the relay named in the request, whatever else the answer says; the uuid is what ties
  // both ends together there.
  co_return co_await relay_connect(relay, peer_id, *accepted_uuid, key, timing);
}

// Gets a connection to the host in one of three ways. The ID server may answer the punch request
// with a relay of its own choice, which is joined directly. Otherwise the punch answer leads to a
// direct attempt, and request_relay follows if that is ruled out or fails.
Awaitable<RoadResult<PeerConnection>> rendezvous_connect(ConnectOpts opts, std::string peer_id,
                                                         ClientTiming timing) {
  using Clock = std::chrono::steady_clock;
  const std::string server(rd_core::trim_unicode_space(opts.server));
  if (server.empty()) co_return ConnectError{"no_server", "沒有設定 ID 伺服器"};
  const std::string server_address = host_with_port(server, kDefaultIdServerPort);
  const std::string key = server_key_text(opts);

  auto connected = co_await connect_tcp(server_address, "rendezvous_connect", timing);
  if (!connected.ok()) co_return connected.error();
  SocketPtr id_conn = std::move(*connected);
  boost::system::error_code ec;
  // Read while the connection is open: the direct attempt needs this port after the socket is
  // gone.
  const tcp::endpoint local_ep = id_conn->local_endpoint(ec);
  if (ec) co_return ConnectError{"rendezvous_connect", ec.message()};
  const SocketAddr local = addr_of(local_ep);
  // Started after the connect, so the time given to direct_limit covers the punch exchange alone,
  // including any attempts that went unanswered.
  const auto start = Clock::now();

  const rp::RendezvousMessage request = punch_hole_request(peer_id, key, opts.force_relay);
  std::optional<PunchAnswer> answer;
  {
    // One reader serves all attempts, so a frame that has arrived only in part when a wait ends is
    // not lost with its buffer. Its scope closes before the socket it refers to is released.
    rd_core::FrameReader reader(*id_conn);
    for (int attempt = 1; attempt <= 3 && !answer; ++attempt) {
      auto sent = co_await send_rendezvous(*id_conn, request);
      if (!sent.ok()) co_return ConnectError{"rendezvous_connect", sent.error().message()};
      // The waits grow with the attempt: a unit of 1 s gives 1, 2 and 3 s, 6 s in all. As the
      // connection stays the same, a late answer to the first request still counts during a later
      // wait.
      auto m = co_await recv_rendezvous(reader, timing.punch_unit * attempt);
      if (!m) continue;
      if (const rp::PunchHoleResponse* r = m->punch_hole_response()) {
        auto read = read_punch_answer(*r);
        if (!read.ok()) co_return read.error();  // closes the connection
        answer = std::move(*read);
      } else if (const rp::RelayResponse* rr = m->relay_response()) {
        // The ID server chose the relay itself: join it with its uuid. Our
        // connection to the server stays open meanwhile.
        std::vector<uint8_t> signed_pk;
        if (const rp::Bytes* pk = rr->pk()) signed_pk = pk->to_vector();
        const std::string relay = rr->relay_server.empty() ? default_relay(opts) : rr->relay_server;
        auto joined = co_await relay_connect(relay, peer_id, rr->uuid, key, timing);
        if (!joined.ok()) co_return joined.error();
        co_return PeerConnection{std::move(*joined), std::move(signed_pk), "relay"};
      }
    }
  }
  // Released before the direct attempt, which binds the same local port.
  id_conn.reset();
  if (!answer) co_return ConnectError{"rendezvous_timeout", "Failed to connect via rendezvous server"};

  const std::string relay = answer->relay_server.empty() ? default_relay(opts) : answer->relay_server;
  // A missing address or port 0 leaves nothing to connect to, so the relay is used straight away.
  if (!opts.force_relay && answer->addr && answer->addr->port != 0) {
    const auto limit = direct_limit(Clock::now() - start, answer->is_local, answer->symmetric, timing);
    auto direct = co_await base::with_timeout(limit, connect_direct(*answer->addr, local));
    // `direct` is empty when the limit passed and holds an error when both tries failed.
    if (direct && direct->ok()) {
      SocketPtr s = std::move(**direct);
      set_nodelay(*s);
      co_return PeerConnection{std::move(s), std::move(answer->signed_pk),
                               answer->is_local ? "lan" : "direct"};
    }
    // A direct attempt that fails or takes too long is not reported: the
    // relay is the fallback.
  }
  auto relayed = co_await request_relay(server_address, peer_id, relay, key, !answer->signed_pk.empty(), timing);
  if (!relayed.ok()) co_return relayed.error();
  // request_relay yields only a socket, so the signed key still comes from the punch answer.
  co_return PeerConnection{std::move(*relayed), std::move(answer->signed_pk), "relay"};
}

}  // namespace pemvo::rd_client
