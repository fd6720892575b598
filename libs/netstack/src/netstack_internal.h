// What the stack task and the handle side share: the command channel's
// values and the table of dialled flows.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/async.h"
#include "base/socket_address.h"
#include "netstack/netstack.h"

namespace pemvo::netstack::detail {

// An inbound connection attempt; the local address is not part of it.
struct IncomingKey {
  wg::IpAddr peer;
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
  bool operator==(const IncomingKey&) const = default;
};

using DialReply = base::Result<NetstackStream>;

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
using StackCommand = std::variant<DialCommand, IncomingCheckedCommand, ListenCommand>;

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

// Inbound packets waiting for the stack task: a queue per peer, served in
// turn, with one bound over all. Any thread may offer; the stack task takes.
class PacketIntake {
 public:
  explicit PacketIntake(std::size_t capacity) : capacity_(capacity) {}
  enum class Offered { dropped, queued, first };
  // dropped: all is full and no other peer holds more than this one;
  // first: nothing else waits, so the stack task is to be woken.
  Offered offer(StackPeer from, std::vector<std::uint8_t> packet);
  // Up to `budget` packets into `out`, one from each peer in turn, and at
  // most `per_peer` of each while more than one peer has packets waiting;
  // returns how many are left.
  std::size_t take(std::size_t per_peer, std::size_t budget, std::vector<std::vector<std::uint8_t>>& out);
  // Drops what waits and refuses the rest.
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<StackPeer, std::deque<std::vector<std::uint8_t>>> queues_;
  std::deque<StackPeer> turns_;  // peers with packets waiting, next first
  std::size_t total_ = 0;
  bool closed_ = false;
  // The peer last refused for holding the most, until the stack next takes.
  std::atomic<bool> refusing_{false};
  std::atomic<StackPeer> refused_{0};

  void take_one(std::vector<std::vector<std::uint8_t>>& out);
};

struct NetstackShared {
  base::Sender<StackCommand> commands;
  std::shared_ptr<PacketIntake> intake;
  StackPoke poke;
  std::shared_ptr<StackFlowTable> flow_table;
};

base::Task<void> netstack_task(std::shared_ptr<StackLink> link, base::Sender<StackCommand> own_sender,
                               base::Receiver<StackCommand> commands, std::shared_ptr<PacketIntake> intake,
                               StackPoke poke, base::CancelToken cancel,
                               std::shared_ptr<StackFlowTable> flow_table, bool allow_incoming,
                               NetstackTiming timing, boost::asio::any_io_executor spawn_on);

}  // namespace pemvo::netstack::detail
