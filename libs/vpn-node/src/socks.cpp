/*
 * Runs a SOCKS5 proxy whose CONNECT requests go either through the node's own network stack or out
 * over an ordinary TCP socket. socks5_bind yields the acceptor; socks5_listen_task accepts on it
 * and spawns a socks5_serve per client. That coroutine parses the request, awaits the SocksRouter
 * for a SocksRoad, sends the reply code, and then gives the client socket to the road's pump.
 * node_socks_router supplies a router that prefers the VPN when a peer covers the target and
 * otherwise dials directly. Dialling happens inside the router, so success is reported after the
 * upstream connection exists.
 */
#include "vpn_node/socks.h"

#include <array>
#include <charconv>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/log.h"
#include "base/unicode.h"
#include "rd_relay/tcp.h"
#include "vpn_node/ipc_node.h"
#include "vpn_node/ipc_server.h"
#include "vpn_node/ipc_status.h"
#include "netstack/pump.h"

namespace pemvo::vpn_node {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr uint8_t kRepGeneralFailure = 1;
constexpr uint8_t kRepNotAllowed = 5;
constexpr uint8_t kRepHostUnreachable = 4;
constexpr uint8_t kRepCommandNotSupported = 7;
constexpr uint8_t kRepAddressTypeNotSupported = 8;

base::Error io_error(const boost::system::error_code& ec) { return base::Error(ec.message(), ec); }

// Reads exactly buf.size() bytes before `deadline`; the end of the stream
// and the deadline are errors.
asio::awaitable<base::Status> read_exact(tcp::socket& s, asio::mutable_buffer buf,
                                         asio::steady_timer::time_point deadline) {
  boost::system::error_code ec;
  // The time left is computed afresh per call, so several reads given the same deadline share one
  // time budget.
  auto r = co_await base::with_timeout(deadline - asio::steady_timer::clock_type::now(),
                                       asio::async_read(s, buf, asio::redirect_error(asio::use_awaitable, ec)));
  // The timeout is tested before ec, because after a timeout ec does not tell why the read ended.
  if (!r) co_return base::Error("SOCKS5 用戶端逾時");
  if (ec) co_return io_error(ec);
  co_return base::ok_status();
}

// async_write continues until all n bytes are sent or an error occurs. `data` is not copied, so it
// must stay alive across the await; callers pass arrays held in their own coroutine frames.
asio::awaitable<base::Status> write_bytes(tcp::socket& s, const uint8_t* data, size_t n) {
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return io_error(ec);
  co_return base::ok_status();
}

asio::awaitable<base::Status> reply(tcp::socket& s, uint8_t rep) {
  const std::array<uint8_t, 10> r = {5, rep, 0, 1, 0, 0, 0, 0, 0, 0};
  co_return co_await write_bytes(s, r.data(), r.size());
}

// Sends the reply `rep`; a failed write replaces `why`.
asio::awaitable<base::Status> refuse(tcp::socket& s, uint8_t rep, base::Error why) {
  auto st = co_await reply(s, rep);
  if (!st.ok()) co_return st;
  co_return std::move(why);
}

}  // namespace

// Owns the client socket, so each early co_return also closes it. An error means the session ended
// before the pump started; once the pump has run, the result is ok.
asio::awaitable<base::Status> socks5_serve(tcp::socket client, SocksRouter router, SocksTiming timing) {
  boost::system::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  const auto now = asio::steady_timer::clock_type::now;

  // Both length-prefixed fields, the method list and the host name, have a one-byte length, so 255
  // bytes is the longest read. Each read overwrites the buffer from its start, so values needed
  // later are copied out first.
  std::array<uint8_t, 256> buf{};
  // One deadline spans both greeting reads; a client that sends its bytes slowly gains no extra
  // time.
  auto deadline = now() + timing.greeting;
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 2), deadline); !st.ok()) co_return st;
  if (buf[0] != 5) co_return base::Error("不是 SOCKS5");
  const size_t methods = buf[1];
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), methods), deadline); !st.ok()) co_return st;
  bool no_auth = false;
  // Method 0 is "no authentication". With an empty method list the loop finds nothing and the
  // client is answered with 255, "no acceptable methods".
  for (size_t i = 0; i < methods; ++i) no_auth = no_auth || buf[i] == 0;
  const uint8_t choice[2] = {5, static_cast<uint8_t>(no_auth ? 0 : 255)};
  if (auto st = co_await write_bytes(client, choice, 2); !st.ok()) co_return st;
  if (!no_auth) co_return base::Error("用戶端要求帳密驗證（不支援）");

  // The request gets its own budget, starting after the method reply is written. It covers the
  // reads up to the port, not the router's dial.
  deadline = now() + timing.request;
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 4), deadline); !st.ok()) co_return st;
  const uint8_t command = buf[1];
  const uint8_t type = buf[3];
  if (command != 1) co_return co_await refuse(client, kRepCommandNotSupported, base::Error("只支援 CONNECT"));
  SocksTarget target;
  if (type == 1) {
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 4), deadline); !st.ok()) co_return st;
    asio::ip::address_v4::bytes_type b;
    std::copy_n(buf.begin(), 4, b.begin());
    target.address = asio::ip::address_v4(b);
  } else if (type == 4) {
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 16), deadline); !st.ok()) co_return st;
    asio::ip::address_v6::bytes_type b;
    std::copy_n(buf.begin(), 16, b.begin());
    target.address = asio::ip::address_v6(b);
  } else if (type == 3) {
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 1), deadline); !st.ok()) co_return st;
    // The length is saved before the next read puts the name over it in buf[0].
    const size_t len = buf[0];
    if (auto st = co_await read_exact(client, asio::buffer(buf.data(), len), deadline); !st.ok()) co_return st;
    target.name = base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
  } else {
    co_return co_await refuse(client, kRepAddressTypeNotSupported, base::Error("不認得的位址型別"));
  }
  if (auto st = co_await read_exact(client, asio::buffer(buf.data(), 2), deadline); !st.ok()) co_return st;
  // The port arrives high byte first: bytes 1 and 187 give 1 << 8 | 187 = 443.
  target.port = static_cast<uint16_t>(buf[0] << 8 | buf[1]);

  SocksRoad road = co_await router(std::move(target));
  // A road without a pump cannot carry data, so it counts as a failure even when rep is 0, and
  // code 1 is sent in place of the success code.
  if (road.rep != 0 || !road.pump) {
    co_return co_await refuse(client, road.rep == 0 ? kRepGeneralFailure : road.rep,
                              road.error.value_or(base::Error("SOCKS5 無法連線")));
  }
  // The reply has to go out before the pump starts, or upstream bytes could reach the client ahead
  // of it and be read as the reply.
  if (auto st = co_await reply(client, 0); !st.ok()) co_return st;
  co_await road.pump(client);
  co_return base::ok_status();
}

// Accepts until the token is cancelled, then closes the acceptor. Sessions are spawned detached,
// so stopping the loop does not wait for those already running.
asio::awaitable<void> socks5_listen_task(tcp::acceptor acceptor, SocksRouter router, base::CancelToken token,
                                         SocksTiming timing) {
  constexpr const char* kTarget = "pemvo_agent::vpn_socks";
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (!ec && !local.address().is_loopback()) {
    PEMVO_WARN(kTarget, "SOCKS5 代理聽在非本機位址：同網段的人也能經它連進 VPN", {"addr", local.address().to_string()});
  }
  for (;;) {
    // A strand per client keeps the handlers of one session from running at the same time on a
    // multi-threaded executor, while different clients can still run in parallel.
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket client(strand);
    auto got = co_await base::select(acceptor.async_accept(client, asio::redirect_error(asio::use_awaitable, ec)),
                                     base::wait_cancelled(token));
    // Index 1 is the second awaitable, wait_cancelled; index 0 means the accept finished, with its
    // outcome in ec.
    if (got.index() == 1) break;
    if (ec) continue;
    // The peer may already have disconnected, which makes remote_endpoint fail. The session is
    // still started, with an empty address in its log entry.
    boost::system::error_code peer_ec;
    const auto peer = client.remote_endpoint(peer_ec);
    // Everything is passed as a parameter and nothing is captured: parameters are kept in the
    // coroutine frame, whereas captures would belong to this lambda object, which dies at the end
    // of the iteration while the session runs on.
    auto serve = [](tcp::socket client, SocksRouter router, SocksTiming timing,
                    std::string addr) -> asio::awaitable<void> {
      auto st = co_await socks5_serve(std::move(client), std::move(router), timing);
      if (!st.ok()) PEMVO_DEBUG("pemvo_agent::vpn_socks", "SOCKS5", {"addr", addr}, {"error", st.error().report()});
    };
    std::string addr = peer_ec ? std::string() : peer.address().to_string() + ":" + std::to_string(peer.port());
    asio::co_spawn(strand, serve(std::move(client), router, timing, std::move(addr)), asio::detached);
  }
  acceptor.close(ec);
}

// Tries the endpoints in order and keeps the first that connects. A literal address skips the
// resolver and gives a single endpoint.
asio::awaitable<SocksRoad> socks_dial_direct(SocksTarget target) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  if (target.address) {
    endpoints.emplace_back(*target.address, target.port);
  } else {
    tcp::resolver resolver(ex);
    auto found = co_await resolver.async_resolve(target.name, std::to_string(target.port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      for (const auto& e : found) endpoints.push_back(e.endpoint());
    }
  }
  SocksRoad road;
  // The road starts as a failure and turns into a success when a connect works. Until then its
  // error is the resolver's, the "no address" text, or that of the latest failed connect.
  road.rep = kRepHostUnreachable;
  road.error = ec ? io_error(ec) : base::Error("could not resolve to any address");
  for (const auto& endpoint : endpoints) {
    // The pump captures this pointer, which keeps the upstream socket open after this coroutine
    // has returned.
    auto upstream = std::make_shared<tcp::socket>(ex);
    co_await upstream->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      road.error = io_error(ec);
      continue;
    }
    boost::system::error_code ignored;
    upstream->set_option(tcp::no_delay(true), ignored);
    road.rep = 0;
    road.error.reset();
    road.pump = [upstream](tcp::socket& client) -> asio::awaitable<void> {
      // The copy's end, clean or not, ends the client's handling.
      auto copied = co_await rd_relay::relay_pipe_tcp(client, *upstream);
      (void)copied;
    };
    break;
  }
  co_return road;
}

namespace {

SocksRoad refused(uint8_t rep, base::Error why) {
  SocksRoad road;
  road.rep = rep;
  road.error = std::move(why);
  return road;
}

// Reply codes differ by cause: 1 when the node has no user stack, 5 when the stack's connect
// fails.
asio::awaitable<SocksRoad> dial_through_stack(std::shared_ptr<NodeView> node, wg::IpAddr address, uint16_t port) {
  if (!node->has_user_stack()) co_return refused(kRepGeneralFailure, base::Error("netstack 沒開"));
  const base::SocketAddress remote{address, port};
  auto connect = node->stack_connect(remote);
  auto stream = co_await std::move(connect);
  if (!stream.ok()) co_return refused(kRepNotAllowed, stream.error());
  SocksRoad road;
  auto held = std::make_shared<netstack::NetstackStream>(std::move(*stream));
  road.pump = [held](tcp::socket& client) -> asio::awaitable<void> {
    // Both the client socket and the held stream are moved from here, so this pump can run once,
    // and the caller must not use its socket afterwards.
    co_await netstack::netstack_pump_both(std::move(client), std::move(*held));
  };
  co_return road;
}

}  // namespace

// Text that parses as an address is accepted if a peer covers it and is never looked up as a name.
// Other text goes through find_ping_target.
std::optional<wg::IpAddr> resolve_socks_target(const control::MapResponse& map,
                                               const std::function<bool(const wg::IpAddr&)>& has_peer_for,
                                               std::string_view name) {
  if (auto addr = wg::parse_ip_addr(name)) {
    if (has_peer_for(*addr)) return addr;
    return std::nullopt;
  }
  if (auto target = find_ping_target(map, name)) return target->address;
  return std::nullopt;
}

bool is_tailnet_name(const control::MapResponse& map, std::string_view name) {
  if (!map.node) return false;
  const std::string own = name_for_matching(map.node->name);
  const size_t dot = own.find('.');
  if (dot == std::string::npos) return false;
  // The suffix keeps its leading dot, so that only whole labels match: an own name "a.net.example"
  // gives ".net.example", which "b.net.example" ends with but "bnet.example" does not.
  const std::string suffix = own.substr(dot);
  return name_for_matching(name).ends_with(suffix);
}

namespace {

// An empty `vpn` means a direct dial. That covers addresses without a peer, names outside the
// tailnet, and every name while there is no network map.
asio::awaitable<SocksRoad> route_for_node(std::shared_ptr<NodeView> node, SocksTarget target) {
  std::optional<wg::IpAddr> vpn;
  if (target.address) {
    if (auto a = wg::parse_ip_addr(target.address->to_string()); a && node->has_peer_for(*a)) vpn = a;
  } else if (auto map = node->network_map()) {
    const auto has_peer = [&node](const wg::IpAddr& a) { return node->has_peer_for(a); };
    vpn = resolve_socks_target(*map, has_peer, target.name);
    // A tailnet name that matches no node is refused here; otherwise it would fall through to
    // socks_dial_direct and be sent to the ordinary resolver.
    if (!vpn && is_tailnet_name(*map, target.name)) {
      co_return refused(kRepHostUnreachable, base::Error(target.name + " 不在看得到的節點裡"));
    }
  }
  if (vpn) {
    auto dial = dial_through_stack(node, *vpn, target.port);
    co_return co_await std::move(dial);
  }
  auto dial = socks_dial_direct(std::move(target));
  co_return co_await std::move(dial);
}

}  // namespace

asio::awaitable<base::Result<tcp::acceptor>> socks5_bind(std::string address) {
  auto ex = co_await asio::this_coro::executor;
  const auto fail = [&address](const std::string& why) {
    return base::Error("SOCKS5 代理綁不了 " + address + "：" + why);
  };
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:1080"
  // gives "[::1]" and "1080", and the brackets are then stripped.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return fail("invalid socket address");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  unsigned port_number = 0;
  const auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  // from_chars stops at the first character that is not a digit, so the comparison with the end
  // rejects "80x". 65536 parses but fails the range check; 0 passes and lets the system choose a
  // port.
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() || port_number > 65535) {
    co_return fail("invalid port number");
  }
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto found = co_await resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  std::string last = "could not resolve to any address";
  for (const auto& entry : found) {
    tcp::acceptor acceptor(ex);
    const auto endpoint = entry.endpoint();
    // The chain stops at the first failing step, leaving its reason in ec. reuse_address has to be
    // set before bind to affect it. A failed acceptor is closed as the loop moves to the next
    // entry.
    if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last = ec.message();
      continue;
    }
    co_return std::move(acceptor);
  }
  co_return fail(last);
}

std::string socks5_start_line(const std::string& address) {
  // With --socks5-hostname curl sends the host name to the proxy instead of resolving it locally,
  // which lets node names reach the router.
  return "SOCKS5 代理：" + address + "（例：curl --socks5-hostname " + address + " http://<節點名稱>:<埠>/）\n";
}

SocksRouter node_socks_router(std::shared_ptr<NodeView> node) {
  // The captured pointer is copied into each request's coroutine, so the node stays alive while a
  // dial is in progress.
  return [node](SocksTarget target) { return route_for_node(node, std::move(target)); };
}

}  // namespace pemvo::vpn_node
