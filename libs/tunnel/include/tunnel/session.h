// One control connection to the tunnel server, from its TCP connect to its
// end: TLS with ALPN "pemvo-ctl/1", `hello`, `hello_ok`, then keep-alive
// and the server's orders. It never retries by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "tunnel/rule_tables.h"
#include "tunnel/timing.h"

namespace boost::asio {
class io_context;
}

namespace pemvo::tunnel {

inline constexpr std::string_view kAlpn = "pemvo-ctl/1";
inline constexpr std::string_view kAgentVersion = "0.1.0";

// What a session reads of the agent's configuration.
struct SessionConfig {
  std::string server;  // "host:port"
  std::string token;
  std::string name;
  std::string sni;         // empty: the server host
  std::string relay_host;  // empty: hello_ok's, else the server host
  std::vector<std::string> allow_targets;
  bool insecure = false;
  bool auto_update = false;
  // Called once for each `update` order (wakes the update check).
  std::function<void()> request_update_check;
  // The run's shared state (dialer slot); may be empty.
  std::shared_ptr<TunnelShared> shared;
};

// Where accepted orders run, taken in turn. With one single-threaded
// io_context each, all of an order's I/O completes on the thread that runs
// the order, never waking another thread for it.
using OrderExecutors = std::vector<boost::asio::any_io_executor>;

// Says, where `io` is made with concurrency hint 1, that one thread alone
// runs it: the orders given its executor then run there without a strand.
void mark_one_thread(boost::asio::io_context& io);

// `server` up to its last ':' with leading and trailing '[' and ']'
// removed; the whole text when it has no ':'.
std::string server_host(std::string_view server);

// Runs one session. Success: cancelled, the server closed the connection,
// or the writer ended; an error for every fault. Cancellation is watched
// from the start (a session cancelled during set-up returns success).
// Orders accepted by the session are set up (connections, relay
// announcement) on strands of the first of `orders_executors`, which is to
// be where the session runs, go on on each of them in turn, and outlive the
// session. Run it on a strand.
boost::asio::awaitable<base::Status> tunnel_session(OrderExecutors orders_executors,
                                                    const SessionConfig& config,
                                                    base::CancelToken cancel,
                                                    std::string connector,
                                                    TunnelTiming timing = {});

// tunnel_session on a new strand of the first of `executors`, its orders
// spread over all of them; blocks the calling thread, which must not be one
// that runs them, until it ends.
base::Status run_tunnel_session(OrderExecutors executors, const SessionConfig& config,
                                base::CancelToken cancel, const std::string& connector,
                                const TunnelTiming& timing = {});
// The same with one executor for the session and every order.
base::Status run_tunnel_session(boost::asio::any_io_executor executor, const SessionConfig& config,
                                base::CancelToken cancel, const std::string& connector,
                                const TunnelTiming& timing = {});

}  // namespace pemvo::tunnel
