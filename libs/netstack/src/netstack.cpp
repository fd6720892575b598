// The handle side of the user-space stack: starting it, commands, the flow
// look-up, the SYN test and NetstackStream as a byte stream.
#include "netstack/netstack.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "netstack_internal.h"
#include "wg/packet.h"
#include "wg/router.h"

namespace pemvo::netstack {

namespace asio = boost::asio;

namespace {

// Given when a command cannot be sent or its reply channel closes without an answer.
constexpr const char* kClosed = "VPN 已關閉";

// Lets the stack task reach the router through the StackLink interface. The shared pointer keeps
// the router alive for as long as the link is held.
class RouterStackLink final : public StackLink {
 public:
  explicit RouterStackLink(std::shared_ptr<wg::WgRouter> router) : router_(std::move(router)) {}
  std::vector<wg::IpAddr> own_addresses() const override { return router_own_addresses(*router_); }
  base::Status send_packet(std::span<const std::uint8_t> packet) override {
    return send_outbound_packet(*router_, packet);
  }

 private:
  std::shared_ptr<wg::WgRouter> router_;
};

// Carries the standard error code besides the text, so callers can test for it.
base::Error broken_pipe() {
  return base::Error("broken pipe", std::make_error_code(std::errc::broken_pipe));
}

}  // namespace

std::shared_ptr<StackLink> router_stack_link(std::shared_ptr<wg::WgRouter> router) {
  return std::make_shared<RouterStackLink>(std::move(router));
}

// Builds the command channel, packet intake, flow table and poke, and shares them between the new
// task and the returned handle. Those objects are the whole connection between the two: callers
// put work in and poke, and the task does it.
NetstackHandle netstack_start(asio::any_io_executor executor, std::shared_ptr<StackLink> link, bool allow_incoming,
                              base::CancelToken cancel, NetstackTiming timing) {
  auto [tx, rx] = base::channel<detail::StackCommand>(kStackCommandCapacity);
  auto poke = std::make_shared<base::Notify>();
  auto flows = std::make_shared<detail::StackFlowTable>();
  auto intake = std::make_shared<detail::PacketIntake>(kIntakeCapacity);
  auto task = detail::netstack_task(std::move(link), tx, std::move(rx), intake, poke, std::move(cancel), flows,
                                    allow_incoming, timing, executor);
  // The strand keeps the task's steps from overlapping even when the executor has several threads,
  // which the unlocked stack state needs. Nobody awaits the task, so this handler is where an
  // exception that ends it is reported.
  asio::co_spawn(asio::make_strand(executor), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      PEMVO_ERROR("pemvo_wg::netstack", "netstack 意外結束", {"error", std::string(ex.what())});
    }
  });
  return NetstackHandle(std::make_shared<detail::NetstackShared>(
      detail::NetstackShared{std::move(tx), std::move(intake), std::move(poke), std::move(flows)}));
}

void netstack_inject_packet(const NetstackHandle& handle, std::vector<std::uint8_t> packet, StackPeer from) {
  auto& s = handle.shared();
  // The stack task waits on the poke; while packets wait it takes the next
  // ones without one.
  if (s.intake->offer(from, std::move(packet)) == detail::PacketIntake::Offered::first) s.poke->notify_one();
}

// Sends a dial command, wakes the task and waits for its answer. The handle is taken by value so
// that s stays valid across the suspensions.
base::Task<base::Result<NetstackStream>> netstack_connect(NetstackHandle handle, base::SocketAddress remote) {
  auto& s = handle.shared();
  auto [reply_tx, reply_rx] = base::oneshot<detail::DialReply>();
  detail::StackCommand cmd(detail::DialCommand{remote, std::move(reply_tx)});
  auto send = s.commands.send(std::move(cmd));
  if (!co_await std::move(send)) co_return base::Error(kClosed);
  // The poke follows the send, so that the command is already there when the task wakes.
  s.poke->notify_one();
  auto reply = co_await reply_rx.receive();
  if (!reply) co_return base::Error(kClosed);
  // The reply is itself a result, so a dial that failed in the stack reaches the caller with its
  // own error.
  co_return std::move(*reply);
}

// Returns as soon as the command is queued, without a reply from the task. Success therefore does
// not confirm that the port is being served; connections arrive later through the receiver.
base::Task<base::Result<base::Receiver<NetstackStream>>> netstack_listen(NetstackHandle handle, std::uint16_t port) {
  auto& s = handle.shared();
  auto [accepted_tx, accepted_rx] = base::channel<NetstackStream>(kListenQueueCapacity);
  detail::StackCommand cmd(detail::ListenCommand{port, std::move(accepted_tx)});
  auto send = s.commands.send(std::move(cmd));
  if (!co_await std::move(send)) co_return base::Error(kClosed);
  s.poke->notify_one();
  co_return std::move(accepted_rx);
}

bool netstack_owns_flow(const NetstackHandle& handle, std::span<const std::uint8_t> packet) {
  const auto info = wg::parse_packet_info(packet);
  if (!info || info->protocol != wg::kProtoTcp) return false;
  // The packet is an incoming one, so its destination is our end and its source the remote end.
  const base::SocketAddress local{info->dst, info->dst_port};
  const base::SocketAddress remote{info->src, info->src_port};
  const auto& table = *handle.shared().flow_table;
  // The table is shared with the stack task, which may run on another thread. A shared lock lets
  // several look-ups go on together.
  std::shared_lock lock(table.mu);
  return std::any_of(table.flows.begin(), table.flows.end(),
                     [&](const auto& e) { return e.second.local == local && e.second.remote == remote; });
}

// Reads the headers by hand and wants a TCP segment to one of our own addresses with SYN set and
// ACK clear. Anything shorter or different gives nullopt.
std::optional<InboundSyn> is_inbound_syn(std::span<const std::uint8_t> p, std::span<const wg::IpAddr> own) {
  const std::size_t len = p.size();
  if (len == 0) return std::nullopt;
  std::size_t h = 0;
  std::uint8_t proto = 0;
  wg::IpAddr src, dst;
  switch (p[0] >> 4) {
    case 4:
      if ((p[0] & 0x0F) < 5) return std::nullopt;
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes. The minimum of 5 and
      // the length check together make the fixed offsets below readable.
      h = static_cast<std::size_t>(p[0] & 0x0F) * 4;
      if (len < h) return std::nullopt;
      proto = p[9];
      src = wg::ipv4_from(p.subspan<12, 4>());
      dst = wg::ipv4_from(p.subspan<16, 4>());
      break;
    case 6:
      if (len < 40) return std::nullopt;
      h = 40;
      // The next-header field is compared directly, so a segment behind an IPv6 extension header
      // is not recognised.
      proto = p[6];
      src = wg::ipv6_from(p.subspan<8, 16>());
      dst = wg::ipv6_from(p.subspan<24, 16>());
      break;
    default:
      return std::nullopt;
  }
  // A truncated port reads as 0 instead of past the end; such a packet is turned away by the flags
  // check below.
  const std::uint16_t sport = len >= h + 2 ? static_cast<std::uint16_t>(p[h] << 8 | p[h + 1]) : 0;
  const std::uint16_t dport = len >= h + 4 ? static_cast<std::uint16_t>(p[h + 2] << 8 | p[h + 3]) : 0;
  if (proto != wg::kProtoTcp || own.empty()) return std::nullopt;
  const bool mine = std::any_of(own.begin(), own.end(), [&](const wg::IpAddr& a) {
    return a.is_v6 == dst.is_v6 && a.octets == dst.octets;
  });
  if (!mine) return std::nullopt;
  // The mask 0x12 is SYN (0x02) plus ACK (0x10). A first SYN gives 0x02 and passes, while a
  // SYN-ACK gives 0x12 and does not. With a 20-byte IP header the flags are byte 33, so at least
  // 34 bytes are needed.
  if (h + 13 >= len || (p[h + 13] & 0x12) != 0x02) return std::nullopt;
  return InboundSyn{src, sport, dport};
}

NetstackStreamIo::NetstackStreamIo(NetstackStream stream)
    : peer_addr_(stream.peer_addr),
      read_rx_(std::move(stream.read_rx)),
      write_tx_(std::move(stream.write_tx)),
      poke_(std::move(stream.poke)) {}
NetstackStreamIo::~NetstackStreamIo() = default;
NetstackStreamIo::NetstackStreamIo(NetstackStreamIo&&) noexcept = default;
NetstackStreamIo& NetstackStreamIo::operator=(NetstackStreamIo&&) noexcept = default;

NetstackStreamIo netstack_stream_io(NetstackStream stream) { return NetstackStreamIo(std::move(stream)); }

// Serves bytes from the current chunk and waits for another once it is used up. A 1000-byte chunk
// read with a 600-byte buffer gives 600, then 400 without touching the channel. A result of 0 is
// the end of the stream, reported when the channel has closed.
base::Task<base::Result<std::size_t>> NetstackStreamIo::read_some(std::span<std::uint8_t> buf) {
  if (current_pos_ >= current_.size()) {
    if (!read_rx_) co_return std::size_t{0};
    auto got = co_await read_rx_->receive();
    if (!got) co_return std::size_t{0};
    current_ = std::move(*got);
    current_pos_ = 0;
    poke_->notify_one();  // a place in the read channel is free again
    if (current_.empty()) co_return std::size_t{0};
  }
  const std::size_t n = std::min(buf.size(), current_.size() - current_pos_);
  std::memcpy(buf.data(), current_.data() + current_pos_, n);
  current_pos_ += n;
  co_return n;
}

// May take less than given, at most kMaxWriteChunk, so callers loop over the rest. The bytes are
// copied into a chunk of their own, and the result means they were queued, not that the peer has
// them.
base::Task<base::Result<std::size_t>> NetstackStreamIo::write_some(std::span<const std::uint8_t> buf) {
  if (!write_tx_) co_return broken_pipe();
  const std::size_t n = std::min(buf.size(), kMaxWriteChunk);
  StreamChunk chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  auto send = write_tx_->send(std::move(chunk));
  if (!co_await std::move(send)) {
    // Dropping the sender makes later writes fail at once instead of trying the closed channel
    // again.
    write_tx_.reset();
    co_return broken_pipe();
  }
  poke_->notify_one();
  co_return n;
}

// write_some keeps nothing back in this object, so there is nothing to push out.
base::Task<base::Status> NetstackStreamIo::flush() { co_return base::ok_status(); }

// Dropping the sender closes the write channel, which marks the end of our data; the poke wakes
// the task to notice it. Reading goes on as before, later writes get broken pipe, and a second
// call changes nothing.
base::Task<base::Status> NetstackStreamIo::shutdown_write() {
  write_tx_.reset();
  poke_->notify_one();
  co_return base::ok_status();
}

}  // namespace pemvo::netstack
