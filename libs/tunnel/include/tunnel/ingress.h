// The HTTP ingress: serves one relay data connection as an HTTP/1.1 server
// whose requests go to the local web origins of the session's rules.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.h"
#include "tunnel/ingress_rewrite.h"
#include "tunnel/rule_tables.h"
#include "tunnel/timing.h"

namespace pemvo::tunnel {

// Header limit of both HTTP/1.1 parsers (visitor requests, origin answers).
inline constexpr size_t kHeaderLimit = 64 * 1024;

struct IngressContext {
  std::shared_ptr<RuleTables> tables;
  TunnelTiming timing;
  // Where an HTTP/2 connection connects its new origin connections and
  // closes the ones the pool has no room for, on another thread than its
  // own. Empty: where the connection runs.
  boost::asio::any_io_executor helper;
};

// Persistent connection, requests one after the other with their answers
// in order, each attributed to `fixed`; an upgrade agreed by the origin
// turns the rest of the connection into a byte pipe. Ends quietly when the
// visitor closes between requests or sends no complete header within
// `timing.request_header`; a connection error is returned.
boost::asio::awaitable<base::Status> serve_h1(boost::asio::ip::tcp::socket relay, IngressContext ctx,
                                              Attribution fixed);

// One HTTP/2 connection (the visitor side starts with the connection
// preface): every stream carries its own attribution in `x-pemvo-route` and
// `x-pemvo-visitor`, and is handled as a task of its own on the calling
// coroutine's executor, which must be a strand.
boost::asio::awaitable<base::Status> serve_h2(boost::asio::ip::tcp::socket relay, IngressContext ctx);

}  // namespace pemvo::tunnel
