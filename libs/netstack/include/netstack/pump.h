// Joining an operating-system TCP connection and a stack connection.
#pragma once

#include <cstdint>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "netstack/netstack.h"

namespace pemvo::netstack {

struct PumpCounts {
  std::uint64_t local_to_stack = 0;
  std::uint64_t stack_to_local = 0;
  bool operator==(const PumpCounts&) const = default;
};

// Copies both ways until both directions have ended. An error or end of one
// direction ends only that direction (passed on as a shutdown of the other
// side's sending direction); there is no idle limit. Never fails.
base::Task<PumpCounts> netstack_pump_both(boost::asio::ip::tcp::socket local, NetstackStream stream);
// The same as a task of its own, counts discarded.
base::Task<void> netstack_pump_both_task(boost::asio::ip::tcp::socket local, NetstackStream stream);

}  // namespace pemvo::netstack
