// The node's side of the file drop: the PeerAPI connections the user-space
// stack accepts, each judged once and served by the receiver, and what the
// status report and `file_dir` show of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async.h"
#include "base/socket_address.h"
#include "control/records.h"
#include "filedrop/access.h"
#include "filedrop/receiver.h"
#include "vpn_node/ipc_node.h"
#include "netstack/netstack.h"

namespace pemvo::vpn_node {

// The verdict for a connection from an address, from the network map of
// that moment (the node reads the map under its lock inside).
using PeerApiCallerLookup = std::function<filedrop::CallerVerdict(const base::IpAddress& source)>;

// The lookup over a map held elsewhere: `map` gives the current map, or
// null before the first one.
filedrop::CallerVerdict resolve_peerapi_caller(const control::MapResponse* map, const base::IpAddress& source);

// Starts the service of one connection on a strand of its own; the node
// counts it among its tasks so that it outlives none of them.
using PeerApiSpawn = std::function<void(base::Task<void>)>;

// Takes the stack's accepted PeerAPI connections until the channel closes;
// each gets its verdict at once and is served through `spawn` (detached on a
// new strand when empty). The acceptor never waits for a connection.
boost::asio::awaitable<void> peerapi_accept_task(base::Receiver<netstack::NetstackStream> accepted,
                                                 PeerApiCallerLookup lookup,
                                                 std::shared_ptr<filedrop::FiledropReceiver> receiver,
                                                 filedrop::FiledropTiming timing = {}, PeerApiSpawn spawn = {});

// What the status report and `file_dir` show: folder, port and the finished
// files waiting to be collected.
FiledropFacts filedrop_facts(const filedrop::FiledropReceiver& receiver, std::uint16_t peerapi_port);

}  // namespace pemvo::vpn_node
