// What the stack task and the handle side share: the command channel's
// values and the table of dialled flows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "base/socket_address.h"
#include "netstack/netstack.h"

namespace pemvo::wg::detail {

// An inbound connection attempt; the local address is not part of it.
struct IncomingKey {
  IpAddr peer;
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
  bool operator==(const IncomingKey&) const = default;
};

using DialReply = base::Result<NetstackStream>;

struct PacketCommand {
  std::vector<std::uint8_t> packet;
};
struct DialCommand {
  base::SocketAddress remote;
  base::OneshotSender<DialReply> reply;
};
struct IncomingCheckedCommand {
  std::optional<boost::asio::ip::tcp::socket> local;  // none: nothing listens on 127.0.0.1
  std::vector<std::uint8_t> syn;
  IncomingKey key;
};
struct ListenCommand {
  std::uint16_t port = 0;
  base::Sender<NetstackStream> accepted;
};
using StackCommand = std::variant<PacketCommand, DialCommand, IncomingCheckedCommand, ListenCommand>;

struct StackFlow {
  base::SocketAddress local;
  base::SocketAddress remote;
};
// Socket handle -> the dialled connection's endpoints. Written only by the
// stack task; read by the inbound dispatcher.
struct StackFlowTable {
  mutable std::shared_mutex mu;
  std::map<std::size_t, StackFlow> flows;
};

struct NetstackShared {
  base::Sender<StackCommand> commands;
  StackPoke poke;
  std::shared_ptr<StackFlowTable> flow_table;
};

base::Task<void> netstack_task(std::shared_ptr<StackLink> link, base::Sender<StackCommand> own_sender,
                               base::Receiver<StackCommand> commands, StackPoke poke, base::CancelToken cancel,
                               std::shared_ptr<StackFlowTable> flow_table, bool allow_incoming,
                               NetstackTiming timing, boost::asio::any_io_executor spawn_on);

}  // namespace pemvo::wg::detail
