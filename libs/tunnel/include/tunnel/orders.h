// Open orders: one task per accepted `open`, serving a relay data
// connection as a TCP pipe or a UDP exchange with a local service.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/result.h"
#include "tunnel/messages.h"
#include "tunnel/rule_tables.h"
#include "tunnel/timing.h"

namespace pemvo::tunnel {

// Where the session's relay is and the key it expects.
struct RelayEndpoint {
  std::string host;  // address literal or DNS name
  uint16_t port = 0;
  std::string key;
};

// What every order of one session shares with it.
struct OrderContext {
  base::Sender<AgentMsg> outbound;  // used only for `open_failed`
  std::shared_ptr<const RelayEndpoint> relay;
  std::shared_ptr<RuleTables> tables;
  TunnelTiming timing;
  // Where the order goes on once its relay connection is announced, its
  // sockets made there from the start; its set-up runs where it was
  // started. Empty: all of it where it was started.
  boost::asio::any_io_executor worker;
  // Another thread's executor, which an HTTP/2 order's connection hands
  // the dearest of its origin work (connecting, closing) so that its own
  // thread keeps to the streams. Empty: all of it on the worker.
  boost::asio::any_io_executor helper;
};

// The frame announcing a relay data connection: a RendezvousMessage holding
// only a RequestRelay with `uuid` and `licence_key`, behind its frame
// header.
std::vector<uint8_t> relay_announcement(std::string_view uuid, std::string_view key);

// The order task, complete once the order has ended. Failures are logged
// at DEBUG ("資料連線結束") and sent back as `open_failed` (dropped once the
// session's queue is closed).
boost::asio::awaitable<void> run_open_order(Open order, OrderContext ctx);

// The same for an order nobody waits for, set up on `executor`. A TCP
// order keeps nothing there once its relay connection is announced: its
// worker runs the rest and tells how it ended.
void start_open_order(const boost::asio::any_io_executor& executor, Open order, OrderContext ctx);

// Reads "host:port" into its parts: "invalid socket address" without a
// ':', "invalid port value" for a port that is not 0-65535. Brackets stay
// on the host.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
base::Result<HostPort> split_host_port(std::string_view text);

}  // namespace pemvo::tunnel
