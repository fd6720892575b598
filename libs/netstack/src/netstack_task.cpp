// The stack task: the only code that touches the lwIP stack. Each cycle it
// waits for a command, a poke, the cancel token or its timer; then installs
// changed own addresses, handles every pending command, takes a share of the
// inbound packets (one from each peer in turn), polls the stack,
// settles pending accepts, moves bytes between sockets and streams, removes
// finished connections, polls again and sends what the stack emitted.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/cancel_async.h"
#include "base/log.h"
#include "lwip_stack.h"
#include "netstack/pump.h"
#include "netstack_internal.h"

namespace pemvo::netstack::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "pemvo_wg::netstack";
constexpr auto kDataWaitingTimer = std::chrono::milliseconds(1);
constexpr auto kIdleTimer = std::chrono::seconds(1);
// Inbound packets taken in one cycle, of one peer (while others wait too)
// and in all; what is left waits for the next cycle, which follows at once,
// so streams and timers are served between. A flooding peer thus adds
// little to the time another peer's packets wait.
constexpr std::size_t kIntakePerPeerPerCycle = 64;
constexpr std::size_t kIntakePerCycle = 256;
// Local ports tried for one dial before its "address in use" is final.
constexpr int kDialPortAttempts = 8;

// The operating-system socket that holds a dialled connection's local port,
// so that no local program takes the same port for its own connections.
class ReservedPort {
 public:
  ReservedPort() = default;
  explicit ReservedPort(int fd) : fd_(fd) {}
  ReservedPort(ReservedPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ReservedPort& operator=(ReservedPort&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~ReservedPort() { reset(); }

  static base::Result<std::pair<ReservedPort, std::uint16_t>> take(bool v6) {
    ReservedPort sock(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.fd_ < 0) return base::Error::from_errno(errno);
    sockaddr_storage addr{};
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    addr.ss_family = v6 ? AF_INET6 : AF_INET;
    if (::bind(sock.fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return base::Error::from_errno(errno);
    len = sizeof addr;
    if (::getsockname(sock.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return base::Error::from_errno(errno);
    }
    const std::uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return std::pair{std::move(sock), port};
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_ = -1;
};

struct PendingDial {
  base::OneshotSender<DialReply> reply;
  NetstackStream stream;
  base::SocketAddress remote;
  Clock::time_point started;
};

struct StackConnection {
  StackConnection(ReservedPort port, base::Sender<StreamChunk> read, base::Receiver<StreamChunk> write)
      : reserved_port(std::move(port)), read_tx(std::move(read)), write_rx(std::move(write)) {}

  std::optional<StreamChunk> unsent;
  std::size_t unsent_pos = 0;
  ReservedPort reserved_port;
  std::optional<base::Sender<StreamChunk>> read_tx;
  // Sizes of the chunks in read_tx, oldest first, and their sum.
  std::deque<std::size_t> read_sizes;
  std::size_t read_queued = 0;
  base::Receiver<StreamChunk> write_rx;
  bool close_pending = true;
  std::optional<PendingDial> dial = {};
  // The peer address of a connection that came in.
  std::optional<wg::IpAddr> incoming_from = {};
  // Progress of sent data, for the stall limit.
  bool stall_watch = false;
  std::uint32_t stall_ack = 0;
  Clock::time_point stall_since{};
};

struct LocalForward {
  tcp::socket local;
};
struct ListenerRoute {
  base::Sender<NetstackStream> accepted;
};
using AcceptRoute = std::variant<LocalForward, ListenerRoute>;

struct PendingAccept {
  AcceptRoute route;
  SocketId socket = 0;
  Clock::time_point created;
  IncomingKey key;
};

bool same_family(const wg::IpAddr& a, const wg::IpAddr& b) { return a.is_v6 == b.is_v6; }

// Asks 127.0.0.1 for a service on the key's port and hands the held SYN
// back to the stack task with the answer.
base::Task<void> local_port_probe_task(std::vector<std::uint8_t> syn, IncomingKey key,
                                       base::Sender<StackCommand> commands, StackPoke poke,
                                       Clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  const tcp::endpoint target(asio::ip::address_v4::loopback(), key.local_port);
  auto attempt = [](std::shared_ptr<tcp::socket> s, tcp::endpoint to) -> base::Task<bool> {
    boost::system::error_code ec;
    co_await s->async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  auto op = attempt(socket, target);
  const auto connected = co_await base::with_timeout(timeout, std::move(op));
  IncomingCheckedCommand checked{std::nullopt, std::move(syn), key};
  if (connected && *connected) {
    checked.local.emplace(std::move(*socket));
  } else {
    PEMVO_DEBUG(kTarget, "VPN 連進來，但本機這個埠沒有服務（回 RST）", {"peer", wg::to_string(key.peer)},
                {"port", key.local_port});
  }
  StackCommand cmd(std::move(checked));
  auto send = commands.send(std::move(cmd));
  (void)co_await std::move(send);
  poke->notify_one();
}

class StackTask {
 public:
  StackTask(std::unique_ptr<LwipStack> stack, std::shared_ptr<StackLink> link, base::Sender<StackCommand> own_sender,
            std::shared_ptr<PacketIntake> intake, StackPoke poke, std::shared_ptr<StackFlowTable> flow_table,
            bool allow_incoming, NetstackTiming timing, asio::any_io_executor spawn_on)
      : stack_(std::move(stack)),
        link_(std::move(link)),
        own_sender_(std::move(own_sender)),
        intake_(std::move(intake)),
        poke_(std::move(poke)),
        flow_table_(std::move(flow_table)),
        allow_incoming_(allow_incoming),
        timing_(timing),
        spawn_on_(std::move(spawn_on)) {}

  // Steps 2-10 of a cycle; returns the next timer length.
  Clock::duration cycle(base::Receiver<StackCommand>& commands) {
    data_waiting_ = false;
    refresh_addresses();
    for (;;) {
      std::optional<StackCommand> cmd;
      if (!queue_.empty()) {
        cmd.emplace(std::move(queue_.front()));
        queue_.pop_front();
      } else {
        cmd = commands.try_receive();
      }
      if (!cmd) break;
      handle(std::move(*cmd));
    }
    inbound_.clear();
    at_bound_.clear();
    backlogged_ = intake_->take(kIntakePerPeerPerCycle, kIntakePerCycle, inbound_) > 0;
    for (auto& packet : inbound_) {
      if (screen(packet)) stack_->enqueue_received(std::move(packet));
    }
    stack_->poll();
    settle_pending_accepts();
    std::vector<SocketId> finished;
    for (auto& [id, conn] : connections_) {
      if (serve(id, conn)) finished.push_back(id);
    }
    for (const SocketId id : finished) {
      {
        std::unique_lock lock(flow_table_->mu);
        flow_table_->flows.erase(id);
      }
      connections_.erase(id);
      stack_->remove(id);
    }
    stack_->poll();
    for (auto& packet : stack_->take_transmitted()) {
      auto sent = link_->send_packet(packet);
      if (!sent) PEMVO_TRACE(kTarget, "netstack 送不出去", {"error", sent.error().message()});
    }
    if (data_waiting_) return kDataWaitingTimer;
    return stack_->next_poll_in().value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kIdleTimer));
  }

  void queue(StackCommand cmd) { queue_.push_back(std::move(cmd)); }
  // Whether inbound packets were left for the next cycle.
  bool backlogged() const { return backlogged_; }

 private:
  void refresh_addresses() {
    auto own = link_->own_addresses();
    if (own == snapshot_) return;
    // An lwIP interface holds one IPv4 address, so it gets the first address
    // of each family; dials pick their local address the same way. The one
    // interface is the default route of both families.
    std::optional<wg::IpAddr> v4, v6;
    for (const auto& a : own) {
      auto& slot = a.is_v6 ? v6 : v4;
      if (!slot) slot = a;
    }
    stack_->set_addresses(v4, v6);
    installed_.clear();
    if (v4) installed_.push_back(*v4);
    if (v6) installed_.push_back(*v6);
    snapshot_ = std::move(own);
  }

  void handle(StackCommand cmd) {
    std::visit([this](auto& c) { handle_one(c); }, cmd);
  }

  void handle_one(ListenCommand& c) { listeners_.insert_or_assign(c.port, std::move(c.accepted)); }

  void handle_one(IncomingCheckedCommand& c) {
    std::erase(checking_, c.key);
    if (c.local) {
      const base::SocketAddress remote{c.key.peer, c.key.peer_port};
      auto sock = stack_->listen_for(c.key.local_port, remote);
      if (sock) {
        pending_.push_back(PendingAccept{LocalForward{std::move(*c.local)}, *sock, Clock::now(), c.key});
      }
    }
    stack_->enqueue_received(std::move(c.syn));
  }

  void handle_one(DialCommand& c) {
    const auto& d = c.remote;
    const auto pick =
        std::find_if(snapshot_.begin(), snapshot_.end(), [&](const wg::IpAddr& a) { return same_family(a, d.ip); });
    if (pick == snapshot_.end()) {
      c.reply.send(base::Error(fmt::format("這台還沒有 {} 的 VPN 位址", d.ip.is_v6 ? "IPv6" : "IPv4")));
      return;
    }
    // The kernel may hand out a port again while the stack still holds an
    // earlier connection from it to the same place (closing, or waiting out
    // TIME-WAIT): such a port is kept reserved, so that the next one differs,
    // until a free one is found.
    std::vector<ReservedPort> held_back;
    ReservedPort port_socket;
    base::SocketAddress local;
    base::Result<SocketId> sock = base::Error("");
    for (int attempt = 0; attempt < kDialPortAttempts; ++attempt) {
      auto reserved = ReservedPort::take(d.ip.is_v6);
      if (!reserved) {
        c.reply.send(std::move(reserved).error());
        return;
      }
      local = base::SocketAddress{*pick, reserved->second};
      sock = stack_->connect(local, d);
      if (sock || sock.error().code() != std::errc::address_in_use) {
        port_socket = std::move(reserved->first);
        break;
      }
      held_back.push_back(std::move(reserved->first));
    }
    if (!sock) {
      c.reply.send(base::Error(fmt::format("連不上 {}：{}", base::format_socket_address(d), sock.error().message())));
      return;
    }
    auto [read_tx, read_rx] = base::channel<StreamChunk>(kStreamChannelCapacity);
    auto [write_tx, write_rx] = base::channel<StreamChunk>(kStreamChannelCapacity);
    NetstackStream stream{d, std::move(read_rx), std::move(write_tx), poke_};
    {
      std::unique_lock lock(flow_table_->mu);
      flow_table_->flows[*sock] = StackFlow{local, d};
    }
    StackConnection conn(std::move(port_socket), std::move(read_tx), std::move(write_rx));
    conn.dial.emplace(PendingDial{std::move(c.reply), std::move(stream), d, Clock::now()});
    connections_.insert_or_assign(*sock, std::move(conn));
  }

  // Pending accepts and local checks for one peer address, and in all.
  bool room_for(const wg::IpAddr& peer) const {
    if (pending_.size() + checking_.size() >= kMaxPendingAccepts) return false;
    std::size_t same = 0;
    for (const auto& p : pending_) same += p.key.peer == peer;
    for (const auto& k : checking_) same += k.peer == peer;
    return same < kMaxPendingAcceptsPerPeer;
  }

  // Whether one more incoming connection from `peer` stays within bounds.
  bool may_connect(const wg::IpAddr& peer) const {
    std::size_t all = pending_.size() + checking_.size(), same = 0;
    for (const auto& p : pending_) same += p.key.peer == peer;
    for (const auto& k : checking_) same += k.peer == peer;
    for (const auto& [id, c] : connections_) {
      if (!c.incoming_from) continue;
      ++all;
      same += *c.incoming_from == peer;
    }
    return same < kMaxIncomingPerPeer && all < kMaxIncoming;
  }

  // True: the packet goes on to the stack.
  bool screen(std::vector<std::uint8_t>& packet) {
    const auto syn = is_inbound_syn(packet, installed_);
    if (!syn) return true;
    const IncomingKey key{syn->peer, syn->peer_port, syn->local_port};
    for (const auto& p : pending_) {
      if (p.key == key) return true;  // the socket made for the first SYN answers
    }
    if (std::find(checking_.begin(), checking_.end(), key) != checking_.end()) return false;
    // A peer found at its bound stays there for the rest of the cycle
    // (connections go only after the packets are in): its further SYNs
    // are refused without counting again.
    const bool known_full = std::find(at_bound_.begin(), at_bound_.end(), key.peer) != at_bound_.end();
    if (known_full || !may_connect(key.peer)) {
      if (!known_full) at_bound_.push_back(key.peer);
      if (!reset_budget_left()) return false;
      PEMVO_DEBUG(kTarget, "VPN 連進來的連線太多，回 RST", {"peer", wg::to_string(key.peer)}, {"port", key.local_port});
      stack_->refuse(packet);
      return false;
    }
    if (auto it = listeners_.find(key.local_port); it != listeners_.end() && !it->second.is_closed()) {
      if (!room_for(key.peer)) return false;
      auto sock = stack_->listen_for(key.local_port, base::SocketAddress{key.peer, key.peer_port});
      if (sock) pending_.push_back(PendingAccept{ListenerRoute{it->second}, *sock, Clock::now(), key});
      return true;
    }
    if (allow_incoming_) {
      if (!room_for(key.peer)) return false;
      checking_.push_back(key);
      asio::co_spawn(asio::make_strand(spawn_on_),
                     local_port_probe_task(std::move(packet), key, own_sender_, poke_, timing_.probe_timeout),
                     asio::detached);
      return false;
    }
    return true;  // nothing listens: the stack resets it
  }

  bool reset_budget_left() {
    const auto now = Clock::now();
    if (now - reset_window_ >= std::chrono::seconds(1)) {
      reset_window_ = now;
      resets_in_window_ = 0;
    }
    if (resets_in_window_ >= kOverBoundResetsPerSecond) return false;
    ++resets_in_window_;
    return true;
  }

  void settle_pending_accepts() {
    const auto now = Clock::now();
    for (std::size_t i = 0; i < pending_.size();) {
      const TcpState st = stack_->state(pending_[i].socket);
      const bool waiting = st == TcpState::Listen || st == TcpState::SynReceived;
      if (waiting && now - pending_[i].created < timing_.accept_timeout) {
        ++i;
        continue;
      }
      PendingAccept entry = std::move(pending_[i]);
      if (i + 1 != pending_.size()) pending_[i] = std::move(pending_.back());
      pending_.pop_back();
      const auto remote = waiting ? std::nullopt : stack_->remote_endpoint(entry.socket);
      if (!remote) {
        stack_->remove(entry.socket);
        continue;
      }
      auto [read_tx, read_rx] = base::channel<StreamChunk>(kStreamChannelCapacity);
      auto [write_tx, write_rx] = base::channel<StreamChunk>(kStreamChannelCapacity);
      NetstackStream stream{*remote, std::move(read_rx), std::move(write_tx), poke_};
      StackConnection conn(ReservedPort(), std::move(read_tx), std::move(write_rx));
      conn.incoming_from = entry.key.peer;
      connections_.insert_or_assign(entry.socket, std::move(conn));
      if (auto* fwd = std::get_if<LocalForward>(&entry.route)) {
        PEMVO_DEBUG(kTarget, "VPN 連進來 → 本機", {"peer", base::format_socket_address(*remote)},
                    {"port", entry.key.local_port});
        asio::co_spawn(asio::make_strand(spawn_on_), netstack_pump_both_task(std::move(fwd->local), std::move(stream)), asio::detached);
      } else {
        // A full or closed queue drops the stream, which closes the connection.
        (void)std::get<ListenerRoute>(entry.route).accepted.try_send(std::move(stream));
      }
    }
  }

  // One connection's service; true when it is to be removed.
  bool serve(SocketId id, StackConnection& c) {
    const auto now = Clock::now();
    TcpState st = stack_->state(id);
    if (c.dial) {
      auto& dial = *c.dial;
      const auto dest = base::format_socket_address(dial.remote);
      if (st == TcpState::Closed || st == TcpState::TimeWait) {
        dial.reply.send(base::Error(fmt::format("{} 拒絕連線（沒有服務在那個埠，或存取政策沒允許）", dest)));
        c.dial.reset();
        return true;
      }
      if (st == TcpState::Established) {
        // A dialler that stopped waiting drops the stream with the reply.
        dial.reply.send(std::move(dial.stream));
        c.dial.reset();
      } else if (now - dial.started > timing_.dial_timeout) {
        stack_->abort(id);
        dial.reply.send(base::Error(fmt::format("連 {} 逾時", dest)));
        c.dial.reset();
        return true;
      } else {
        return false;
      }
    }

    // lwIP retransmits for minutes; sent data that sees no acknowledgement
    // for the stall limit ends the connection.
    if (stack_->has_unacknowledged(id)) {
      const auto acked = stack_->acknowledged_through(id);
      if (!c.stall_watch || c.stall_ack != acked) {
        c.stall_watch = true;
        c.stall_ack = acked;
        c.stall_since = now;
      } else if (now - c.stall_since > timing_.stall_timeout) {
        PEMVO_DEBUG(kTarget, "netstack 連線沒有進展，放棄", {"handle", id});
        stack_->abort(id);
        st = TcpState::Closed;
      }
    } else {
      c.stall_watch = false;
    }

    if (c.read_tx) {
      // The reader has taken the oldest chunks that the channel no longer holds.
      while (c.read_sizes.size() > c.read_tx->size()) {
        c.read_queued -= c.read_sizes.front();
        c.read_sizes.pop_front();
      }
      while (stack_->received_bytes(id) > 0) {
        if (c.read_tx->is_closed()) {
          stack_->abort(id);
          c.read_tx.reset();
          break;
        }
        // A reader that does not keep up closes the window rather than
        // having the stack buffer for it.
        if (c.read_tx->size() >= kStreamChannelCapacity || c.read_queued >= kMaxReadQueued) {
          data_waiting_ = true;
          break;
        }
        auto chunk = stack_->take_received(id);
        const std::size_t size = chunk.size();
        if (c.read_tx->try_send(std::move(chunk)) == base::TrySend::Closed) {
          stack_->abort(id);
          c.read_tx.reset();
          break;
        }
        c.read_sizes.push_back(size);
        c.read_queued += size;
      }
      st = stack_->state(id);
      const bool may_receive = st == TcpState::Listen || st == TcpState::SynSent || st == TcpState::SynReceived ||
                               st == TcpState::Established || st == TcpState::FinWait1 ||
                               st == TcpState::FinWait2;
      if (c.read_tx && stack_->received_bytes(id) == 0 && !may_receive) c.read_tx.reset();
    }

    while (st == TcpState::Established || st == TcpState::CloseWait) {
      if (!c.unsent) {
        // Closed first, then empty: a chunk sent just before the close is
        // still taken.
        const bool closed = c.write_rx.is_closed();
        auto next = c.write_rx.try_receive();
        if (!next) {
          if (closed && c.close_pending) {
            c.close_pending = false;
            stack_->close_send(id);
          }
          break;
        }
        c.unsent = std::move(*next);
        c.unsent_pos = 0;
      }
      const std::span<const std::uint8_t> rest = std::span(*c.unsent).subspan(c.unsent_pos);
      c.unsent_pos += stack_->send(id, rest);
      if (c.unsent_pos == c.unsent->size()) {
        c.unsent.reset();
        continue;
      }
      data_waiting_ = true;
      break;
    }

    st = stack_->state(id);
    return (st == TcpState::Closed || st == TcpState::TimeWait) && !c.read_tx;
  }

  // Destroyed last: the connections above hold sockets of it.
  std::unique_ptr<LwipStack> stack_;
  std::shared_ptr<StackLink> link_;
  base::Sender<StackCommand> own_sender_;
  std::shared_ptr<PacketIntake> intake_;
  StackPoke poke_;
  std::shared_ptr<StackFlowTable> flow_table_;
  bool allow_incoming_;
  NetstackTiming timing_;
  asio::any_io_executor spawn_on_;

  std::map<SocketId, StackConnection> connections_;
  std::vector<PendingAccept> pending_;
  std::map<std::uint16_t, base::Sender<NetstackStream>> listeners_;
  std::vector<IncomingKey> checking_;
  std::deque<StackCommand> queue_;
  std::vector<std::vector<std::uint8_t>> inbound_;
  // Peers whose SYNs this cycle are over a connection bound.
  std::vector<wg::IpAddr> at_bound_;
  Clock::time_point reset_window_{};
  std::size_t resets_in_window_ = 0;
  std::vector<wg::IpAddr> snapshot_;
  std::vector<wg::IpAddr> installed_;
  bool data_waiting_ = false;
  bool backlogged_ = false;
};

}  // namespace

base::Task<void> netstack_task(std::shared_ptr<StackLink> link, base::Sender<StackCommand> own_sender,
                               base::Receiver<StackCommand> commands, std::shared_ptr<PacketIntake> intake,
                               StackPoke poke, base::CancelToken cancel,
                               std::shared_ptr<StackFlowTable> flow_table, bool allow_incoming,
                               NetstackTiming timing, boost::asio::any_io_executor spawn_on) {
  // Packets offered after the task has ended are dropped at once.
  struct CloseIntake {
    std::shared_ptr<PacketIntake> intake;
    ~CloseIntake() { intake->close(); }
  } close_intake{intake};
  auto opened = LwipStack::open();
  if (!opened) {
    PEMVO_ERROR(kTarget, "netstack 無法啟動", {"error", opened.error().message()});
    co_return;
  }
  StackTask task(std::move(*opened), std::move(link), std::move(own_sender), std::move(intake), poke,
                 std::move(flow_table), allow_incoming, timing, std::move(spawn_on));
  auto timer = task.cycle(commands);
  for (;;) {
    if (task.backlogged()) {
      // Straight on to the next cycle, after whatever else waits to run
      // here: a wait raced against the others would cost more than the
      // cycle under a flood.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (cancel.is_cancelled()) break;
      timer = task.cycle(commands);
      continue;
    }
    auto cancelled = base::wait_cancelled(cancel);
    auto command = commands.receive();
    auto poked = poke->wait();
    auto expiry = base::sleep_for(timer);
    auto woke = co_await base::select(std::move(cancelled), std::move(command), std::move(poked), std::move(expiry));
    if (woke.index() == 0 || cancel.is_cancelled()) break;
    if (woke.index() == 1) {
      auto& got = std::get<1>(woke);
      if (!got) break;
      task.queue(std::move(*got));
    }
    timer = task.cycle(commands);
  }
}

}  // namespace pemvo::netstack::detail
