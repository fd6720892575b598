// The node's user-space TCP/IP stack: TCP connections that end on the node's
// own VPN addresses (dials from the node, the PeerAPI listener, incoming
// connections forwarded to local services). One task owns the stack; the
// rest of the node reaches it through a NetstackHandle and per-connection
// byte channels.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/async.h"
#include "base/cancel.h"
#include "base/result.h"
#include "base/socket_address.h"
#include "rd_relay/pipe.h"
#include "wg/ip.h"
#include "wg/router.h"

namespace pemvo::netstack {

// What the stack needs of the data plane: the node's own addresses and a way
// to send one IP packet. The router is the real one; tests use a TUN device.
class StackLink {
 public:
  virtual ~StackLink() = default;
  virtual std::vector<wg::IpAddr> own_addresses() const = 0;
  virtual base::Status send_packet(std::span<const std::uint8_t> packet) = 0;
};

// router_own_addresses / send_outbound_packet of `router`.
std::shared_ptr<StackLink> router_stack_link(std::shared_ptr<wg::WgRouter> router);

// The stack's waits; tests shrink them.
struct NetstackTiming {
  std::chrono::steady_clock::duration dial_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(3);
  std::chrono::steady_clock::duration accept_timeout = std::chrono::seconds(30);
  // A connection whose sent data has not been acknowledged any further for
  // this long is given up.
  std::chrono::steady_clock::duration stall_timeout = std::chrono::seconds(120);
};

inline constexpr std::size_t kStackCommandCapacity = 1024;
// Which peer an inbound packet came from, as the data plane tags it (0 when
// it cannot tell). Each peer has its own queue into the stack, served in
// turn with the others, so a peer that floods the stack slows itself.
using StackPeer = std::uint64_t;
// Inbound packets waiting for the stack; past this a packet is dropped (a
// sound sender retransmits), and when another peer holds more, one of that
// peer's packets makes room instead.
inline constexpr std::size_t kIntakeCapacity = 1024;
inline constexpr std::size_t kStreamChannelCapacity = 64;
inline constexpr std::size_t kListenQueueCapacity = 16;
inline constexpr std::size_t kMaxWriteChunk = 32768;
// Received bytes handed to a connection's reader and not yet taken by it;
// past this the stack stops taking data, so its window closes (a chunk may
// go over by one receive window).
inline constexpr std::size_t kMaxReadQueued = 64 * 1024;
// Pending accepts (local-port checks included), in all and per peer address.
inline constexpr std::size_t kMaxPendingAccepts = 64;
inline constexpr std::size_t kMaxPendingAcceptsPerPeer = 16;
// Incoming connections (pending ones included) per peer address and in all;
// a SYN over either bound is answered with a reset.
inline constexpr std::size_t kMaxIncomingPerPeer = 64;
inline constexpr std::size_t kMaxIncoming = 512;
// Resets a second for SYNs over those bounds, in all. Past it such a SYN is
// dropped: the sender retries and is refused then, while a flood does not
// cost a reset through the tunnel for every SYN.
inline constexpr std::size_t kOverBoundResetsPerSecond = 256;
// Out-of-order data the stack may hold, per connection and in all (lwIP as
// built keeps any amount). A segment over a bound is dropped before lwIP
// sees it; the sender retransmits it once the hole is filled.
struct OutOfOrderLimits {
  std::size_t segments_per_connection = 64;
  std::size_t bytes_per_connection = 64 * 1024;
  std::size_t segments_total = 1024;
  std::size_t bytes_total = 1024 * 1024;
};

using StreamChunk = std::vector<std::uint8_t>;
using StackPoke = std::shared_ptr<base::Notify>;

// One TCP connection of the stack. Dropping read_rx or write_tx closes that
// channel, which the stack task takes as the end of that side.
struct NetstackStream {
  base::SocketAddress peer_addr;
  std::optional<base::Receiver<StreamChunk>> read_rx;
  std::optional<base::Sender<StreamChunk>> write_tx;
  StackPoke poke;
};

namespace detail {
struct NetstackShared;
}

class NetstackHandle {
 public:
  explicit NetstackHandle(std::shared_ptr<detail::NetstackShared> shared) : shared_(std::move(shared)) {}
  detail::NetstackShared& shared() const { return *shared_; }

 private:
  std::shared_ptr<detail::NetstackShared> shared_;
};

// Starts the stack task on a strand of `executor`; it runs until `cancel`.
// One stack per process (the task logs and ends when another is running).
NetstackHandle netstack_start(boost::asio::any_io_executor executor, std::shared_ptr<StackLink> link,
                              bool allow_incoming, base::CancelToken cancel, NetstackTiming timing = {});

// Hands an inbound IP packet from `from` to the stack without waiting;
// dropped over the intake's bounds or once the stack has ended.
void netstack_inject_packet(const NetstackHandle& handle, std::vector<std::uint8_t> packet, StackPeer from = 0);
// A TCP connection to `remote`, or the stack's error ("VPN 已關閉" once the
// stack has ended).
base::Task<base::Result<NetstackStream>> netstack_connect(NetstackHandle handle, base::SocketAddress remote);
// The accept queue (16 places) of connections to `port` on the own addresses.
base::Task<base::Result<base::Receiver<NetstackStream>>> netstack_listen(NetstackHandle handle,
                                                                         std::uint16_t port);
// Whether `packet` is TCP from the far end to the near end of a connection
// the stack dialled.
bool netstack_owns_flow(const NetstackHandle& handle, std::span<const std::uint8_t> packet);

// (source address, source port, destination port) of a TCP SYN without ACK
// to one of `own`.
struct InboundSyn {
  wg::IpAddr peer;
  std::uint16_t peer_port = 0;
  std::uint16_t local_port = 0;
  bool operator==(const InboundSyn&) const = default;
};
std::optional<InboundSyn> is_inbound_syn(std::span<const std::uint8_t> packet, std::span<const wg::IpAddr> own);

// A NetstackStream as a byte stream. One owner at a time; one read and one
// write may be outstanding together.
class NetstackStreamIo final : public rd_relay::PipeStream {
 public:
  explicit NetstackStreamIo(NetstackStream stream);
  ~NetstackStreamIo() override;
  NetstackStreamIo(NetstackStreamIo&&) noexcept;
  NetstackStreamIo& operator=(NetstackStreamIo&&) noexcept;

  const base::SocketAddress& peer_addr() const { return peer_addr_; }

  // Bytes from one chunk at most; 0 at the end of the stream (or for an
  // empty chunk).
  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  // At most 32,768 bytes taken; broken pipe after shutdown or once the stack
  // has dropped the connection.
  base::Task<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override;
  base::Task<base::Status> flush();
  // Ends the sending side; reading goes on.
  base::Task<base::Status> shutdown_write() override;

 private:
  base::SocketAddress peer_addr_;
  std::optional<base::Receiver<StreamChunk>> read_rx_;
  StreamChunk current_;
  std::size_t current_pos_ = 0;
  std::optional<base::Sender<StreamChunk>> write_tx_;
  StackPoke poke_;
};

NetstackStreamIo netstack_stream_io(NetstackStream stream);

}  // namespace pemvo::netstack
