// The LAN, punch and relay roads, serve_connection and the NAT type test.
#include <fstream>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/log.h"
#include "rd_host/host.h"
#include "rd_host/rendezvous.h"
#include "rd_rules/messages.h"
#include "rendezvous_net.h"

namespace pemvo::rd_host {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;
using base::Status;
using net::use_tuple;
using rd_core::SocketAddr;

namespace {

// Turns off Nagle's delay so small messages leave at once. The error is dropped because a socket
// that refuses the option still works, only with more latency.
void set_nodelay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// The error_code overload keeps close from throwing, so this can be called on any exit path, even
// when the peer has already gone.
void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

// Accepts on `acceptor` until a connection from `expected` (same host, any
// port) arrives or `wait` has passed; others are refused with a WARN line.
asio::awaitable<Result<tcp::socket>> accept_expected(tcp::acceptor& acceptor,
                                                     const std::optional<SocketAddr>& expected,
                                                     std::chrono::steady_clock::duration wait) {
  auto ex = co_await asio::this_coro::executor;
  // One timer covers the whole wait and keeps its absolute expiry, so refused connections do not
  // extend it. With a wait of 10 s and a stranger refused after 4 s, 6 s remain for the right
  // peer.
  asio::steady_timer timer(ex, wait);
  for (;;) {
    tcp::socket s(ex);
    auto which = co_await base::select(acceptor.async_accept(s, use_tuple), timer.async_wait(use_tuple));
    // Index 1 is the timer and index 0 the accept, in the order they were given to select. An
    // accept error ends the wait at once instead of being retried.
    if (which.index() == 1) co_return net::timeout_error();
    if (auto [ec] = std::get<0>(which); ec) co_return net::error_from(ec);
    boost::system::error_code ec;
    const auto remote = s.remote_endpoint(ec);
    // The peer can drop between the accept and this query, which leaves no address to compare.
    // That counts as a refused connection, not as a failure of the road.
    if (ec) {
      close_quietly(s);
      continue;
    }
    const SocketAddr from = net::socket_addr(remote);
    // An empty `expected` matches nobody: every connection is then refused until the timer ends
    // the wait.
    if (expected && same_host(from, *expected)) co_return std::move(s);
    PEMVO_WARN("rd_host", "不是要連的那台，拒絕", {"from", from.to_string()});
    close_quietly(s);
  }
}

// Tells the server, over a short connection, where this host listens on its local network, then
// waits for the controller to connect there. The reference parameters stay valid across the
// suspensions because accept_lan awaits this directly and holds the originals in its own frame.
asio::awaitable<Result<tcp::socket>> lan_road(const std::vector<uint8_t>& socket_addr,
                                              const std::string& relay_server, SocketAddr server,
                                              const std::shared_ptr<Host>& host) {
  auto ex = co_await asio::this_coro::executor;
  const std::optional<SocketAddr> expected = rd_core::demangle_address(socket_addr);
  auto connected = co_await net::connect_to(server);
  if (!connected.ok()) co_return std::move(connected).error();
  tcp::socket c = std::move(*connected);
  boost::system::error_code ec;
  // The local end of the connection to the server shows which of this machine's addresses the
  // system uses for that route. The listener binds to that address and not to all interfaces.
  const auto local = c.local_endpoint(ec);
  if (ec) co_return net::error_from(ec);
  tcp::acceptor acceptor(ex);
  const tcp::endpoint listen_ep(local.address(), 0);
  acceptor.open(listen_ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is checked after the chain.
  if (!ec) acceptor.bind(listen_ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return net::error_from(ec);
  const auto lan = acceptor.local_endpoint(ec);
  if (ec) co_return net::error_from(ec);
  // The listener is already open when its address is sent, so a controller that connects right
  // away finds it. `socket_addr` goes back in the form it came.
  const auto payload = encode_local_addr(socket_addr, rd_core::mangle_address(net::socket_addr(lan)),
                                         relay_server, host->identity_snapshot().id);
  PEMVO_CO_CHECK(co_await net::send_frame(c, payload));
  close_quietly(c);
  const std::chrono::steady_clock::duration lan_wait = host->timing().lan_wait;
  auto accepted = co_await accept_expected(acceptor, expected, lan_wait);
  if (!accepted.ok()) co_return std::move(accepted).error();
  set_nodelay(*accepted);
  PEMVO_INFO("rd_host", fmt::format("{} 同網段直連", kProtocolLabel),
             {"from", net::socket_addr(accepted->remote_endpoint(ec)).to_string()});
  co_return std::move(*accepted);
}

// The server connection, the outgoing attempt and the listener all use one local port, since a NAT
// opening belongs to the port it was made from. The order is: connect to the server, punch,
// report, then listen.
asio::awaitable<Result<tcp::socket>> punch_road(const std::vector<uint8_t>& socket_addr,
                                                const std::string& relay_server, SocketAddr server,
                                                const SocketAddr& peer, const std::shared_ptr<Host>& host) {
  auto ex = co_await asio::this_coro::executor;
  const HostTiming& t = host->timing();
  auto connected = co_await net::punch_connect(t.punch_server_connect, net::any_address(server), server);
  if (!connected.ok()) co_return std::move(connected).error();
  tcp::socket c = std::move(*connected);
  boost::system::error_code ec;
  // The port is known only once the connection stands. It is kept both as `local` for the punch
  // and as `local_ep` for the listener.
  const auto local_ep = c.local_endpoint(ec);
  if (ec) co_return net::error_from(ec);
  const SocketAddr local = net::socket_addr(local_ep);
  // The hole punch: one short attempt from our port towards the controller,
  // so that our NAT lets its connection in. Whatever happens is ignored.
  if (auto punched = co_await net::punch_connect(t.punch_attempt, local, peer); punched.ok()) {
    close_quietly(*punched);
  }
  // Sent after the punch attempt has ended, so the way through our NAT has been tried before the
  // server hears that it was.
  const auto payload =
      encode_punch_hole_sent(socket_addr, host->identity_snapshot().id, relay_server, host->status().nat_type);
  PEMVO_CO_CHECK(co_await net::send_frame(c, payload));
  close_quietly(c);
  tcp::acceptor acceptor(ex);
  acceptor.open(local_ep.protocol(), ec);
  // Must come before bind: the connections just closed can leave this port in TIME_WAIT, and
  // without the option the bind could then fail with address in use.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(local_ep, ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) co_return net::error_from(ec);
  const std::chrono::steady_clock::duration punch_wait = t.punch_wait;
  auto accepted = co_await accept_expected(acceptor, peer, punch_wait);
  if (!accepted.ok()) co_return std::move(accepted).error();
  set_nodelay(*accepted);
  PEMVO_INFO("rd_host", fmt::format("{} 打洞直連", kProtocolLabel),
             {"from", net::socket_addr(accepted->remote_endpoint(ec)).to_string()});
  co_return std::move(*accepted);
}

// Joins the relay first and only then tells the server, so this side is already waiting there
// under `uuid` when the answer goes out. If the second connection fails, `r` is closed as it goes
// out of scope.
asio::awaitable<Result<tcp::socket>> relay_road(const std::string& relay_server,
                                                const std::vector<uint8_t>& socket_addr,
                                                const std::string& uuid, SocketAddr server,
                                                const std::shared_ptr<Host>& host) {
  SocketAddr relay = server;
  if (relay_server.empty()) {
    // With no relay named, it is taken to be on the server's own address, one port higher: a
    // server on port 5000 gives a relay on 5001.
    relay.port = static_cast<uint16_t>(server.port + 1);
  } else {
    auto resolved = co_await net::resolve_v4(with_default_port(relay_server, kDefaultRelayPort), relay_server);
    if (!resolved.ok()) co_return std::move(resolved).error();
    relay = *resolved;
  }
  auto connected = co_await net::connect_to(relay);
  if (!connected.ok()) co_return std::move(connected).error();
  tcp::socket r = std::move(*connected);
  set_nodelay(r);
  PEMVO_CO_CHECK(co_await net::send_frame(r, rd_rules::encode_request_relay(uuid, host->config().key)));
  // A second, short connection carries the answer to the server. The relay socket `r` stays open
  // and becomes the session's stream.
  auto to_server = co_await net::connect_to(server);
  if (!to_server.ok()) co_return std::move(to_server).error();
  PEMVO_CO_CHECK(co_await net::send_frame(
      *to_server, encode_relay_response(socket_addr, uuid, relay_server, host->identity_snapshot().id)));
  close_quietly(*to_server);
  co_return std::move(r);
}

}  // namespace

// Parameters are taken by value so they live in the coroutine's frame for the whole session,
// whatever the caller does meanwhile.
asio::awaitable<void> accept_lan(std::vector<uint8_t> socket_addr, std::string relay_server, SocketAddr server,
                                 std::shared_ptr<Host> host) {
  auto stream = co_await lan_road(socket_addr, relay_server, server, host);
  if (!stream.ok()) {
    PEMVO_DEBUG("rd_host", "同網段直連沒接到", {"error", stream.error()});
    co_return;
  }
  co_await serve_connection(std::move(*stream), std::move(host), "lan");
}

asio::awaitable<void> accept_punch(std::vector<uint8_t> socket_addr, std::string relay_server, SocketAddr server,
                                   std::shared_ptr<Host> host) {
  const auto decoded = rd_core::demangle_address(socket_addr);
  if (!decoded) co_return;  // not an address: nothing to punch towards
  // `peer` is used twice, as the target of the punch and as the only host accepted afterwards. The
  // undecoded `socket_addr` is still passed on, because the report to the server echoes it.
  const SocketAddr peer = canonical_ip(*decoded);
  auto stream = co_await punch_road(socket_addr, relay_server, server, peer, host);
  if (!stream.ok()) {
    PEMVO_DEBUG("rd_host", "打洞直連沒接到", {"error", stream.error()});
    co_return;
  }
  co_await serve_connection(std::move(*stream), std::move(host), "punch");
}

asio::awaitable<void> accept_relay(std::string relay_server, std::vector<uint8_t> socket_addr,
                                   std::optional<std::string> uuid, SocketAddr server, std::shared_ptr<Host> host) {
  // The same id goes to the relay and to the server, so a generated one must be made once, here,
  // before either is contacted.
  const std::string u = uuid ? *uuid : random_uuid_text();
  auto stream = co_await relay_road(relay_server, socket_addr, u, server, host);
  if (!stream.ok()) {
    PEMVO_WARN("rd_host", fmt::format("經中繼接 {} 連線失敗", kProtocolLabel), {"error", stream.error()});
    co_return;
  }
  co_await serve_connection(std::move(*stream), std::move(host), "relay");
}

asio::awaitable<void> serve_connection(HostSocket stream, std::shared_ptr<Host> host, std::string route) {
  // Edits made by the rd commands (password, approval mode, second factor)
  // apply from the next connection on; a file that now holds another
  // identity, or none, leaves the running identity in force.
  Identity identity = host->identity_snapshot();
  if (auto file = read_identity(host->config().state); file.ok() && file->id == identity.id) {
    identity = std::move(*file);
  }
  // `route` and `host` are copied, not moved, because both are used again below. `start` and
  // `stream` stay in this frame until the session has ended, as the runner takes them by
  // reference.
  const SessionStart start{route, std::move(identity), host};
  Result<std::string> ended = Error("session failed");
  // The ticket is held to the session's end: a host that stops waits for it.
  auto ticket = host->session_ticket();
  // The host is already stopping, so no session is started and the socket is closed without a log
  // line.
  if (ticket.held.is_closed() || ticket.stop.is_cancelled()) {
    close_quietly(stream);
    co_return;
  }
  try {
    auto session = host->session_runner()(stream, start);
    auto which = co_await base::select(std::move(session), base::wait_cancelled(ticket.stop));
    if (which.index() == 0) {
      ended = std::move(std::get<0>(which));
    } else {
      ended = Error("the host stopped");
    }
  } catch (const std::exception& e) {
    ended = Error(e.what());
  }
  if (ended.ok()) {
    PEMVO_INFO("rd_host", fmt::format("{} 連線結束", kProtocolLabel), {"peer", *ended}, {"route", route});
  } else if (!is_not_logged_in_refusal(ended.error())) {
    PEMVO_INFO("rd_host", fmt::format("{} 連線結束", kProtocolLabel), {"error", ended.error()}, {"route", route});
  }
  close_quietly(stream);
}

namespace {

// Asks two ports of the server, one after the other from the same local port, which port each sees
// us come from. For a server on port 5000 the targets are 4999 and 5000, and nat_from_ports judges
// the two answers.
asio::awaitable<Result<uint8_t>> nat_probe(SocketAddr server, std::chrono::milliseconds step) {
  // Port 0 has no port below it: the subtraction would wrap to 65535.
  if (server.port == 0) co_return Error("埠不對");
  SocketAddr first = server;
  first.port = static_cast<uint16_t>(server.port - 1);
  const SocketAddr targets[2] = {first, server};
  SocketAddr bind = net::any_address(server);
  int32_t ports[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    auto connected = co_await net::punch_connect(step, bind, targets[i]);
    if (!connected.ok()) co_return std::move(connected).error();
    tcp::socket s = std::move(*connected);
    boost::system::error_code ec;
    const auto local = s.local_endpoint(ec);
    if (ec) co_return net::error_from(ec);
    // The second connection leaves from the same address and port.
    bind = net::socket_addr(local);
    PEMVO_CO_CHECK(co_await net::send_frame(s, encode_test_nat_request()));
    auto frame = co_await net::receive_frame(s, step);
    if (!frame.ok()) co_return std::move(frame).error();
    // A successful read without a frame means the server closed the connection before answering.
    if (!frame->has_value()) co_return Error("ID 伺服器關了連線");
    auto port = parse_test_nat_response(**frame);
    if (!port.ok()) co_return std::move(port).error();
    ports[i] = *port;
    close_quietly(s);
  }
  co_return nat_from_ports(ports[0], ports[1]);
}

}  // namespace

// A failed probe leaves the host's NAT type as it was, since set_nat_type is reached only with a
// result.
asio::awaitable<void> test_nat(SocketAddr server, std::shared_ptr<Host> host) {
  auto nat = co_await nat_probe(server, host->timing().nat_step);
  if (!nat.ok()) {
    PEMVO_DEBUG("rd_host", fmt::format("{}：測不出 NAT 類型", kProtocolLabel), {"error", nat.error()});
    co_return;
  }
  PEMVO_INFO("rd_host", fmt::format("{}：NAT 類型", kProtocolLabel), {"nat", nat_text(*nat)});
  host->set_nat_type(*nat);
}

}  // namespace pemvo::rd_host
