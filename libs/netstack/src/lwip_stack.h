// The narrow adapter over lwIP's raw API: one IP-medium device, TCP sockets
// named by small handles, and polling in place of lwIP's callbacks. Only
// lwip_stack.cpp includes lwIP headers.
//
// Facts of the Debian build of lwIP that shape this adapter:
// - lwIP keeps its state in process-wide globals: one stack per process
//   (LwipStack::open refuses a second one while the first lives).
// - It is built with NO_SYS 0 and core locking, but the raw API is used here
//   from one task without the core lock. That is safe only while tcpip_init
//   is never called (its thread would run lwIP concurrently); calling it in
//   this process aborts.
// - Its options fix 64 KiB windows and a 64 KiB send buffer, and NewReno
//   congestion control.
// - Its clock (sys_now) is monotonic milliseconds.
// - A connection is given up by lwIP only after TCP_MAXRTX retransmissions;
//   the task adds its own stall limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/socket_address.h"
#include "netstack/netstack.h"

namespace pemvo::netstack::detail {

enum class TcpState {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};

using SocketId = std::size_t;

inline constexpr std::uint16_t kStackMtu = 1280;

class LwipStack {
 public:
  // Fails while another LwipStack of this process is open.
  static base::Result<std::unique_ptr<LwipStack>> open(OutOfOrderLimits limits = {});
  // Drops every socket without emitting anything (no FIN, no reset).
  ~LwipStack();
  LwipStack(const LwipStack&) = delete;
  LwipStack& operator=(const LwipStack&) = delete;

  // Installs at most one address per family (prefix /32 and /128); IPv6
  // addresses are preferred at once. Null leaves the family without one.
  void set_addresses(const std::optional<base::IpAddress>& v4, const std::optional<base::IpAddress>& v6);

  // The device's receive queue (unbounded, emptied by poll()).
  void enqueue_received(std::vector<std::uint8_t> packet);
  // Feeds every queued packet to the stack, runs its due timers and pushes
  // out what the sockets have queued.
  void poll();
  // Time until the stack's next timer; nullopt when none is armed.
  std::optional<std::chrono::milliseconds> next_poll_in() const;
  // Packets the stack emitted since the last call, in order.
  std::vector<std::vector<std::uint8_t>> take_transmitted();
  // Answers a TCP SYN (IPv4 or IPv6, no extension headers) with a reset,
  // among the transmitted packets.
  void refuse(std::span<const std::uint8_t> syn);

  // Dial from `local` to `remote`; an error carries the stack's reason, and
  // the code address_in_use when the stack still holds a connection between
  // the same two ends (closing, or in TIME-WAIT).
  base::Result<SocketId> connect(const base::SocketAddress& local, const base::SocketAddress& remote);
  // A socket in LISTEN on `local_port` (any own address) that takes the
  // one connection from `remote`; lwIP's listener on the port is shared by
  // every such socket and a completed handshake from anyone else is reset.
  base::Result<SocketId> listen_for(std::uint16_t local_port, const base::SocketAddress& remote);

  TcpState state(SocketId id) const;
  std::optional<base::SocketAddress> remote_endpoint(SocketId id) const;

  // Received bytes not yet taken.
  std::size_t received_bytes(SocketId id) const;
  // Takes every received byte (and opens the window by as much).
  std::vector<std::uint8_t> take_received(SocketId id);
  // Room in the send buffer.
  std::size_t send_room(SocketId id) const;
  // Copies what fits of `data` into the send buffer; the count taken.
  std::size_t send(SocketId id, std::span<const std::uint8_t> data);
  // Whether sent data waits for an acknowledgement, and the highest
  // acknowledged sequence number (to see progress).
  bool has_unacknowledged(SocketId id) const;
  std::uint32_t acknowledged_through(SocketId id) const;

  // Ends the sending side (a FIN follows what is queued).
  void close_send(SocketId id);
  // To CLOSED at once, without a reset.
  void abort(SocketId id);
  // Frees the socket; its handle may be reused.
  void remove(SocketId id);

  struct Socket;
  struct Impl;

 private:
  explicit LwipStack(OutOfOrderLimits limits);
  std::unique_ptr<Impl> impl_;
};

const char* tcp_state_name(TcpState s);

}  // namespace pemvo::netstack::detail
