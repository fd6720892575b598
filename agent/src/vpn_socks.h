// The node's SOCKS5 proxy, one client at a time: greeting (no
// authentication only), CONNECT request, one 10-byte reply, then copying.
// Which road a target takes (through the private network or direct) is
// the router's business; `socks_dial_direct` is the direct road.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"

namespace pemvo::agent {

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

// Connects from this computer (a name through the system resolver, each
// address tried in turn); REP 4 with the last failure when none answers.
boost::asio::awaitable<SocksRoad> socks_dial_direct(SocksTarget target);

}  // namespace pemvo::agent
