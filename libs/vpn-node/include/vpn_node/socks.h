// The node's SOCKS5 proxy, one client at a time: greeting (no
// authentication only), CONNECT request, one 10-byte reply, then copying.
// Which road a target takes (through the private network or direct) is
// the router's business; `socks_dial_direct` is the direct road.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "control/records.h"
#include "wg/ip.h"

namespace pemvo::vpn_node {

struct SocksTarget {
  std::optional<boost::asio::ip::address> address;  // set for address types 1 and 4
  std::string name;                                 // set for type 3 (invalid UTF-8 replaced)
  uint16_t port = 0;
};

// What a road made of a target: REP 0 and a pump that copies between the
// client and the target, or the REP to send and why.
struct SocksRoad {
  uint8_t rep = 0;
  std::optional<base::Error> error;
  std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket&)> pump;
};
using SocksRouter = std::function<boost::asio::awaitable<SocksRoad>(SocksTarget)>;

struct SocksTiming {
  std::chrono::milliseconds greeting{30000};
  std::chrono::milliseconds request{30000};
};

// Serves one client; an error says why its handling ended before copying.
boost::asio::awaitable<base::Status> socks5_serve(boost::asio::ip::tcp::socket client, SocksRouter router,
                                                  SocksTiming timing = {});

// Accepts clients until `token` is cancelled, each served on its own strand
// (clients already served are not stopped). An end with an error is logged
// at debug level. A listener that is not on a loopback address is warned
// about first: everyone on the same network could then reach the VPN.
boost::asio::awaitable<void> socks5_listen_task(boost::asio::ip::tcp::acceptor acceptor, SocksRouter router,
                                                base::CancelToken token, SocksTiming timing = {});

// The VPN address a name target stands for: an address text that some
// peer's allowed addresses hold, or a peer found as `vpn ping` finds one.
std::optional<wg::IpAddr> resolve_socks_target(const control::MapResponse& map,
                                               const std::function<bool(const wg::IpAddr&)>& has_peer_for,
                                               std::string_view name);

// Whether `name` lies under the own network's domain (the own node's name
// without its first label).
bool is_tailnet_name(const control::MapResponse& map, std::string_view name);

// Connects from this computer (a name through the system resolver, each
// address tried in turn); REP 4 with the last failure when none answers.
boost::asio::awaitable<SocksRoad> socks_dial_direct(SocksTarget target);

// The listener of `vpn up --socks5 ADDRESS` ("host:port"; a name is
// resolved and each address tried in turn). Failure: "SOCKS5 代理綁不了
// {address}：{system error}".
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::acceptor>> socks5_bind(std::string address);

// The line `vpn up` prints once the proxy listens, with its line feed.
std::string socks5_start_line(const std::string& address);

class NodeView;

// The router of a running node: targets in the private network go through
// its user-space stack, names under its domain that no peer carries are
// refused, everything else takes the direct road.
SocksRouter node_socks_router(std::shared_ptr<NodeView> node);

}  // namespace pemvo::vpn_node
