/*
 * Runs lwIP's raw API as one polled TCP/IP stack over a netif without a device. Packets given to
 * enqueue_received wait until poll feeds them through admit to ip_input, runs due timers and
 * flushes the sockets; what lwIP emits is copied into transmitted and fetched by take_transmitted.
 * lwIP's callbacks just update a Socket's received bytes, pcb pointer and final state, which the
 * public methods read by SocketId. A pcb can vanish inside lwIP, so Socket::pcb is cleared as soon
 * as that happens and tested before use. Since lwIP's state is global, calls must not overlap, and
 * open admits one stack at a time.
 */
#include "lwip_stack.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lwip/init.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"
#include "lwip/ip.h"
#include "wg/packet.h"

// The raw API is driven without lwIP's core lock; a tcpip thread would run
// the same globals concurrently. Nothing in this program starts one, and
// this definition (which takes precedence over the library's) makes sure.
extern "C" void tcpip_init(void (*)(void*), void*) {
  std::fputs("tcpip_init must not be called: the user-space stack drives lwIP's raw API\n", stderr);
  std::abort();
}

namespace pemvo::netstack::detail {
namespace {

// Claimed by open and given back as the last step of the destructor, because two stacks would
// share lwIP's global pcb lists and timers.
std::atomic<bool> g_stack_open{false};

const char* lwip_error_text(err_t e) {
  switch (e) {
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "buffer error";
    case ERR_TIMEOUT: return "timeout";
    case ERR_RTE: return "no route";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "illegal value";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address in use";
    case ERR_ALREADY: return "already connecting";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "low-level interface error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "illegal argument";
    default: return "unknown error";
  }
}

// Octets are copied unchanged because lwIP also holds addresses in network byte order. The IPv6
// zone is cleared, as base::IpAddress is converted without one.
ip_addr_t to_lwip(const base::IpAddress& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.is_v6) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.octets.data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.octets.data(), 4);
  }
  return out;
}

// Drops the IPv6 zone, so addresses compared after this conversion, as in find_pcb and on_accept,
// match on their octets alone.
base::IpAddress from_lwip(const ip_addr_t& a) {
  base::IpAddress out;
  if (IP_IS_V6_VAL(a)) {
    out.is_v6 = true;
    std::memcpy(out.octets.data(), ip_2_ip6(&a)->addr, 16);
  } else {
    std::memcpy(out.octets.data(), &ip_2_ip4(&a)->addr, 4);
  }
  return out;
}

// Big-endian read without a bounds check: the caller must know that at + 1 lies inside b. The
// bytes 0x01 0x02 give 0x0102, which is 258.
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }

// The fields of a TCP segment that the adapter's own checks need.
struct TcpView {
  base::IpAddress src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
  std::size_t payload = 0;
};

// Yields nullopt for anything that is not TCP or whose headers do not fit; admit then lets the
// packet through to lwIP, and refuse ignores it.
std::optional<TcpView> view_tcp(std::span<const std::uint8_t> packet) {
  const auto info = wg::parse_packet_info(packet);
  if (!info || info->protocol != wg::kProtoTcp) return std::nullopt;
  // IPv6 states the length after its 40-byte header, IPv4 the length of the whole packet. Capping
  // it at the real size keeps later reads in bounds, and trailing padding does not count as
  // payload.
  std::size_t total = info->src.is_v6 ? 40 + be16(packet, 4) : be16(packet, 2);
  total = std::min(total, packet.size());
  const std::size_t t = info->header_len;
  if (total < t + 20) return std::nullopt;
  // The upper four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes. With a 20-byte IP header
  // and a total of 60, the payload is 60 - 20 - 20 = 20.
  const std::size_t header = static_cast<std::size_t>(packet[t + 12] >> 4) * 4;
  if (header < 20 || total < t + header) return std::nullopt;
  return TcpView{info->src, info->dst, info->src_port, info->dst_port, be32(packet, t + 4), packet[t + 13],
                 total - t - header};
}

constexpr std::uint8_t kTcpFin = 0x01;

// Walks lwIP's out-of-order queue of one connection. The pair is segments first, payload bytes
// second, the same order as in admit's running total.
std::pair<std::size_t, std::size_t> held_by(const tcp_pcb* pcb) {
  std::pair<std::size_t, std::size_t> held{0, 0};
  for (const tcp_seg* seg = pcb->ooseq; seg; seg = seg->next) {
    ++held.first;
    held.second += seg->len;
  }
  return held;
}

}  // namespace

// One connection as its user sees it. lwIP keeps this object's address as the callback argument,
// so it lives behind a unique_ptr and stays put when the slots vector grows. While listening is
// true pcb is null, and the listening pcb belongs to Impl::listeners.
struct LwipStack::Socket {
  tcp_pcb* pcb = nullptr;
  // The state once lwIP no longer holds a pcb for us.
  TcpState detached_state = TcpState::Closed;
  bool listening = false;
  std::uint16_t listen_port = 0;
  base::SocketAddress expected_remote;
  // Filled by on_recv and emptied by take_received. The receive window reopens when bytes are
  // taken, so a slow reader holds the peer back instead of letting this grow without end.
  std::vector<std::uint8_t> received;
};

struct LwipStack::Impl {
  // One lwIP listening pcb shared by all sockets waiting on a port. It lives while waiting is
  // above zero; release_listener closes it with the last one.
  struct Listener {
    tcp_pcb* pcb = nullptr;
    std::size_t waiting = 0;  // sockets still waiting for their connection
  };

  explicit Impl(OutOfOrderLimits l) : limits(l) {}

  OutOfOrderLimits limits;
  netif nif{};
  std::deque<std::vector<std::uint8_t>> receive_queue;
  std::vector<std::vector<std::uint8_t>> transmitted;
  std::vector<std::unique_ptr<Socket>> slots;  // null: free
  std::map<std::uint16_t, Listener> listeners;

  // The id must name a socket that has not been removed: an id past the end throws, but a freed
  // slot holds a null pointer that is dereferenced here.
  Socket& at(SocketId id) const { return *slots.at(id); }

  // Reuses the lowest free slot: with 0, 1 and 2 handed out and 1 removed, the next socket is 1
  // again. An id kept after remove may therefore name a different connection.
  SocketId add(std::unique_ptr<Socket> s) {
    for (SocketId i = 0; i < slots.size(); ++i) {
      if (!slots[i]) {
        slots[i] = std::move(s);
        return i;
      }
    }
    slots.push_back(std::move(s));
    return slots.size() - 1;
  }

  // Detaches the Socket from lwIP's callbacks. It comes before tcp_abandon so that on_error is not
  // called for a pcb given up on purpose, and so that lwIP keeps no pointer to a Socket about to
  // be freed.
  static void forget(tcp_pcb* pcb) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_err(pcb, nullptr);
  }

  // A pcb in TIME-WAIT is freed by lwIP later without telling us: let go of
  // it as soon as it gets there.
  static void sync(Socket& s) {
    if (s.pcb && s.pcb->state == TIME_WAIT) {
      forget(s.pcb);
      s.pcb = nullptr;
      s.detached_state = TcpState::TimeWait;
    }
  }

  // Returning ERR_OK takes over the pbuf, so both data paths free it. A null p marks the peer's
  // FIN, which can move the pcb to TIME-WAIT; hence the sync there.
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* s = static_cast<Socket*>(arg);
    if (!s) {
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    if (p) {
      const std::size_t at = s->received.size();
      s->received.resize(at + p->tot_len);
      // A pbuf may be a chain of pieces; this flattens all tot_len bytes. tcp_recved is left to
      // take_received, so the window stays reduced by this amount until then.
      pbuf_copy_partial(p, s->received.data() + at, p->tot_len, 0);
      pbuf_free(p);
    } else {
      sync(*s);
    }
    (void)pcb;
    return ERR_OK;
  }

  // lwIP has already freed the pcb.
  static void on_error(void* arg, err_t) {
    if (auto* s = static_cast<Socket*>(arg)) {
      // The pointer must go at once, as any later use would touch freed memory. received is left
      // alone, so bytes that arrived before a reset can still be taken.
      s->pcb = nullptr;
      s->detached_state = TcpState::Closed;
    }
  }

  // Nothing to do: the change to ESTABLISHED is seen by polling state().
  static err_t on_connected(void*, tcp_pcb*, err_t) { return ERR_OK; }

  // Applied to dialled and accepted connections alike. With Nagle off, small writes do not wait
  // for earlier data to be acknowledged. Keepalive times are in milliseconds, so probing begins
  // after 30 seconds of silence and repeats every 30 seconds.
  static void configure(tcp_pcb* pcb, Socket* s) {
    tcp_nagle_disable(pcb);
    ip_set_option(pcb, SOF_KEEPALIVE);
    pcb->keep_idle = 30'000;
    pcb->keep_intvl = 30'000;
    tcp_arg(pcb, s);
    tcp_recv(pcb, &on_recv);
    tcp_err(pcb, &on_error);
  }

  // Called when a handshake on a shared listener completes. The first waiting socket with the same
  // port and the expected remote address and port takes the connection. arg is the Impl set on the
  // listener; configure then replaces it with the Socket for the pcb's later callbacks.
  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Impl*>(arg);
    if (err != ERR_OK || !pcb || !self) return ERR_VAL;
    const base::SocketAddress remote{from_lwip(pcb->remote_ip), pcb->remote_port};
    for (auto& slot : self->slots) {
      if (!slot || !slot->listening || slot->listen_port != pcb->local_port) continue;
      if (slot->expected_remote != remote) continue;
      slot->listening = false;
      slot->pcb = pcb;
      configure(pcb, slot.get());
      // This socket no longer waits. With two sockets on one port the first accept leaves the
      // listener open at a count of 1, and the second closes it.
      self->release_listener(pcb->local_port);
      return ERR_OK;
    }
    // A handshake nobody waits for (the SYN passed screening for another
    // reason): refuse it.
    tcp_abort(pcb);
    // tcp_abort has freed the pcb, and ERR_ABRT is how lwIP learns that it must not touch it
    // again.
    return ERR_ABRT;
  }

  void release_listener(std::uint16_t port) {
    auto it = listeners.find(port);
    if (it == listeners.end()) return;
    if (--it->second.waiting > 0) return;
    tcp_arg(it->second.pcb, nullptr);
    tcp_accept(it->second.pcb, nullptr);
    tcp_close(it->second.pcb);
    listeners.erase(it);
  }

  static Impl* of(netif* n) { return static_cast<Impl*>(n->state); }

  // The view is of an incoming packet, so its destination is matched with the pcb's local end and
  // its source with the remote end. Listening and TIME-WAIT pcbs are on other lists and are not
  // found.
  static tcp_pcb* find_pcb(const TcpView& v) {
    for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
      if (pcb->local_port == v.dport && pcb->remote_port == v.sport && from_lwip(pcb->remote_ip) == v.src &&
          from_lwip(pcb->local_ip) == v.dst)
        return pcb;
    }
    return nullptr;
  }

  static std::pair<std::size_t, std::size_t> held_in_all() {
    std::pair<std::size_t, std::size_t> all{0, 0};
    for (const tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next) {
      const auto h = held_by(pcb);
      all.first += h.first;
      all.second += h.second;
    }
    return all;
  }

  // Whether lwIP may see the packet: a segment that would join a
  // connection's out-of-order queue must fit that queue's bound and the
  // bound over all queues. `total` is the held amount over all queues,
  // reckoned at the first such segment of a poll and kept up to date.
  bool admit(std::span<const std::uint8_t> packet, std::optional<std::pair<std::size_t, std::size_t>>& total) const {
    const auto v = view_tcp(packet);
    if (!v || (v->payload == 0 && !(v->flags & kTcpFin))) return true;
    const tcp_pcb* pcb = find_pcb(*v);
    // A segment at or before rcv_nxt does not wait for a gap, so it passes uncounted: with rcv_nxt
    // 1000, sequence 1000 passes and 2000 is checked. TCP_SEQ_GT compares correctly across the
    // 32-bit wrap. States below SYN_RCVD have no receive sequence to compare with yet.
    if (!pcb || pcb->state < SYN_RCVD || !TCP_SEQ_GT(v->seq, pcb->rcv_nxt)) return true;
    const auto [segments, bytes] = held_by(pcb);
    if (!total) total = held_in_all();
    // A FIN takes up one sequence number, so it counts as one byte even without payload.
    const std::size_t len = v->payload + ((v->flags & kTcpFin) ? 1 : 0);
    if (segments + 1 > limits.segments_per_connection || bytes + len > limits.bytes_per_connection ||
        total->first + 1 > limits.segments_total || total->second + len > limits.bytes_total)
      return false;
    // The total only grows during a poll. Segments that leave a queue when a gap closes still
    // count until the next poll reckons it afresh.
    total->first += 1;
    total->second += len;
    return true;
  }

  // Copies the packet because lwIP keeps ownership of p and may need it again for a
  // retransmission. The order of transmitted is the order of lwIP's output calls.
  static void keep(netif* n, pbuf* p) {
    std::vector<std::uint8_t> bytes(p->tot_len);
    pbuf_copy_partial(p, bytes.data(), p->tot_len, 0);
    of(n)->transmitted.push_back(std::move(bytes));
  }
  static err_t output4(netif* n, pbuf* p, const ip4_addr_t*) {
    keep(n, p);
    return ERR_OK;
  }
  static err_t output6(netif* n, pbuf* p, const ip6_addr_t*) {
    keep(n, p);
    return ERR_OK;
  }
  // Runs inside netif_add_noaddr. There is no link layer, so the output functions take finished IP
  // packets and ignore the next-hop address.
  static err_t init_netif(netif* n) {
    n->name[0] = 'p';
    n->name[1] = 'v';
    n->mtu = kStackMtu;
#if LWIP_ND6_ALLOW_RA_UPDATES
    n->mtu6 = kStackMtu;
#endif
    n->output = &output4;
    n->output_ip6 = &output6;
    n->flags = 0;  // no ARP, no MLD
    return ERR_OK;
  }
};

base::Result<std::unique_ptr<LwipStack>> LwipStack::open(OutOfOrderLimits limits) {
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous calls just one gets the stack.
  if (!g_stack_open.compare_exchange_strong(expected, true)) {
    return base::Error("the user-space TCP/IP stack is already running in this process");
  }
  static std::once_flag init_once;
  // lwip_init sets up process-wide state and must run once, even though stacks may be opened and
  // destroyed in turn.
  std::call_once(init_once, [] { lwip_init(); });
  return std::unique_ptr<LwipStack>(new LwipStack(limits));
}

LwipStack::LwipStack(OutOfOrderLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  auto& n = impl_->nif;
  // ip_input looks at the version of each packet, so one input function serves IPv4 and IPv6. The
  // Impl becomes n->state, from which of() recovers it in the output callbacks.
  netif_add_noaddr(&n, impl_.get(), &Impl::init_netif, &ip_input);
  netif_set_ip6_autoconfig_enabled(&n, 0);
  // The addresses have host prefixes that match no peer, so traffic finds this device as the
  // default route.
  netif_set_default(&n);
  netif_set_up(&n);
  netif_set_link_up(&n);
  // Must follow the up calls, which make lwIP schedule solicitations again.
  n.rs_count = 0;  // no router solicitations
}

LwipStack::~LwipStack() {
  for (auto& s : impl_->slots) {
    if (s && s->pcb) {
      Impl::forget(s->pcb);
      // The 0 asks for no reset. tcp_abandon unlinks and frees the pcb, which is also what lets
      // the loops below end.
      tcp_abandon(s->pcb, 0);
    }
  }
  for (auto& [port, l] : impl_->listeners) {
    tcp_arg(l.pcb, nullptr);
    tcp_accept(l.pcb, nullptr);
    tcp_close(l.pcb);
  }
  // Whatever lwIP still keeps (handshakes in progress, TIME-WAIT) goes too,
  // so that the next stack of this process starts clean.
  while (tcp_active_pcbs) {
    Impl::forget(tcp_active_pcbs);
    tcp_abandon(tcp_active_pcbs, 0);
  }
  while (tcp_tw_pcbs) tcp_abandon(tcp_tw_pcbs, 0);
  netif_set_down(&impl_->nif);
  netif_remove(&impl_->nif);
  // Comes last, so that another open cannot succeed while pcbs or the netif are still being taken
  // down.
  g_stack_open = false;
}

void LwipStack::set_addresses(const std::optional<base::IpAddress>& v4, const std::optional<base::IpAddress>& v6) {
  auto& n = impl_->nif;
  ip4_addr_t addr{}, mask{}, gw{};
  if (v4 && !v4->is_v6) {
    std::memcpy(&addr.addr, v4->octets.data(), 4);
    mask.addr = 0xFFFFFFFFu;
  }
  // When the address really changes, lwIP aborts connections bound to the old one, and their
  // sockets turn to CLOSED through on_error. Without a v4 address this installs 0.0.0.0.
  netif_set_addr(&n, &addr, &mask, &gw);
  if (v6 && v6->is_v6) {
    ip6_addr_t a6{};
    std::memcpy(a6.addr, v6->octets.data(), 16);
    ip6_addr_clear_zone(&a6);
    netif_ip6_addr_set(&n, 0, &a6);
    // Setting the state directly skips the tentative phase, in which lwIP would probe for
    // duplicates before using the address.
    netif_ip6_addr_set_state(&n, 0, IP6_ADDR_PREFERRED);
  } else {
    netif_ip6_addr_set_state(&n, 0, IP6_ADDR_INVALID);
  }
  n.rs_count = 0;
}

void LwipStack::enqueue_received(std::vector<std::uint8_t> packet) {
  impl_->receive_queue.push_back(std::move(packet));
}

// Input comes first so that timers and output already see the newest acknowledgements. Packets are
// admitted one by one, right before their input, because each may move the rcv_nxt that the next
// check relies on.
void LwipStack::poll() {
  auto& n = impl_->nif;
  std::optional<std::pair<std::size_t, std::size_t>> held;
  while (!impl_->receive_queue.empty()) {
    auto packet = std::move(impl_->receive_queue.front());
    impl_->receive_queue.pop_front();
    // pbuf lengths are 16 bits wide; without this test a packet of 65537 bytes would be cast to a
    // length of 1.
    if (packet.empty() || packet.size() > 0xFFFF) continue;
    if (!impl_->admit(packet, held)) continue;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    // Without memory the packet is dropped like one lost on the network, and the peer's TCP sends
    // it again.
    if (!p) continue;
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    // On ERR_OK the stack owns p; on an error it is still ours to free.
    if (n.input(p, &n) != ERR_OK) pbuf_free(p);
  }
  sys_check_timeouts();
  for (auto& s : impl_->slots) {
    // send() just queues data, and this pushes it out. An input or timer above may have freed a
    // pcb, in which case on_error has cleared the pointer.
    if (s && s->pcb) tcp_output(s->pcb);
  }
}

std::optional<std::chrono::milliseconds> LwipStack::next_poll_in() const {
  const u32_t ms = sys_timeouts_sleeptime();
  if (ms == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::vector<std::vector<std::uint8_t>> LwipStack::take_transmitted() { return std::exchange(impl_->transmitted, {}); }

void LwipStack::refuse(std::span<const std::uint8_t> syn) {
  const auto v = view_tcp(syn);
  if (!v) return;
  const ip_addr_t local = to_lwip(v->dst), remote = to_lwip(v->src);
  // The reset goes from the SYN's destination back to its source, so the ends are swapped. It
  // acknowledges the SYN itself, which takes one sequence number: 1000 without payload gives 1001.
  // It belongs to no connection, hence the null pcb.
  tcp_rst(nullptr, 0, v->seq + static_cast<std::uint32_t>(v->payload) + 1, &local, &remote, v->dport, v->sport);
}

base::Result<SocketId> LwipStack::connect(const base::SocketAddress& local, const base::SocketAddress& remote) {
  tcp_pcb* pcb = tcp_new_ip_type(remote.ip.is_v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
  if (!pcb) return base::Error(lwip_error_text(ERR_MEM));
  auto sock = std::make_unique<Socket>();
  // Lets the bind succeed while an old connection on this port lingers. tcp_connect then compares
  // both ends and reports ERR_USE if that very pair is still held.
  ip_set_option(pcb, SOF_REUSEADDR);
  const ip_addr_t local_ip = to_lwip(local.ip);
  err_t err = tcp_bind(pcb, &local_ip, local.port);
  if (err == ERR_OK) {
    const ip_addr_t remote_ip = to_lwip(remote.ip);
    Impl::configure(pcb, sock.get());
    err = tcp_connect(pcb, &remote_ip, remote.port, &Impl::on_connected);
  }
  if (err != ERR_OK) {
    // sock is freed on return, so its pointer has to leave the pcb first.
    Impl::forget(pcb);
    tcp_abandon(pcb, 0);
    if (err == ERR_USE) return base::Error(lwip_error_text(err), std::make_error_code(std::errc::address_in_use));
    return base::Error(lwip_error_text(err));
  }
  sock->pcb = pcb;
  return impl_->add(std::move(sock));
}

base::Result<SocketId> LwipStack::listen_for(std::uint16_t local_port, const base::SocketAddress& remote) {
  auto it = impl_->listeners.find(local_port);
  if (it == impl_->listeners.end()) {
    // The ANY type accepts IPv4 and IPv6 on one listener, so the map needs just the port as its
    // key.
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return base::Error(lwip_error_text(ERR_MEM));
    ip_set_option(pcb, SOF_REUSEADDR);
    err_t err = tcp_bind(pcb, IP_ANY_TYPE, local_port);
    if (err != ERR_OK) {
      tcp_close(pcb);
      return base::Error(lwip_error_text(err));
    }
    // On success lwIP frees pcb and returns a smaller listening one, so pcb must not be used
    // again. On failure pcb remains and is closed here.
    tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
    if (!lpcb) {
      tcp_close(pcb);
      return base::Error(lwip_error_text(err));
    }
    tcp_arg(lpcb, impl_.get());
    tcp_accept(lpcb, &Impl::on_accept);
    it = impl_->listeners.emplace(local_port, Impl::Listener{lpcb, 0}).first;
  }
  // Paired with release_listener, which on_accept calls when the connection arrives and abort when
  // the wait is given up.
  ++it->second.waiting;
  auto sock = std::make_unique<Socket>();
  sock->listening = true;
  sock->listen_port = local_port;
  sock->expected_remote = remote;
  return impl_->add(std::move(sock));
}

TcpState LwipStack::state(SocketId id) const {
  auto& s = impl_->at(id);
  if (s.listening) return TcpState::Listen;
  Impl::sync(s);
  if (!s.pcb) return s.detached_state;
  // The cast relies on TcpState listing its values in the order of lwIP's tcp_state, from CLOSED
  // as 0 to TIME_WAIT as 10.
  return static_cast<TcpState>(s.pcb->state);
}

std::optional<base::SocketAddress> LwipStack::remote_endpoint(SocketId id) const {
  auto& s = impl_->at(id);
  if (!s.pcb) return std::nullopt;
  return base::SocketAddress{from_lwip(s.pcb->remote_ip), s.pcb->remote_port};
}

std::size_t LwipStack::received_bytes(SocketId id) const { return impl_->at(id).received.size(); }

std::vector<std::uint8_t> LwipStack::take_received(SocketId id) {
  auto& s = impl_->at(id);
  auto out = std::exchange(s.received, {});
  if (s.pcb) {
    std::size_t left = out.size();
    while (left > 0) {
      // tcp_recved takes a 16-bit count, so a larger amount is reported in parts: 70000 bytes as
      // 65535 and 4465.
      const auto n = static_cast<u16_t>(std::min<std::size_t>(left, 0xFFFF));
      tcp_recved(s.pcb, n);
      left -= n;
    }
  }
  return out;
}

std::size_t LwipStack::send_room(SocketId id) const {
  auto& s = impl_->at(id);
  Impl::sync(s);
  // CLOSE_WAIT counts as sendable because there the peer has ended just its own direction.
  if (!s.pcb || (s.pcb->state != ESTABLISHED && s.pcb->state != CLOSE_WAIT)) return 0;
  // lwIP also limits the number of queued pbufs, so many tiny writes can fill the queue while byte
  // space remains.
  if (tcp_sndqueuelen(s.pcb) >= TCP_SND_QUEUELEN) return 0;
  return tcp_sndbuf(s.pcb);
}

std::size_t LwipStack::send(SocketId id, std::span<const std::uint8_t> data) {
  const std::size_t n = std::min({send_room(id), data.size(), std::size_t{0xFFFF}});
  if (n == 0) return 0;
  auto& s = impl_->at(id);
  // The copy flag lets the caller reuse data at once. A failed write reports 0 bytes taken, the
  // same as a full buffer, so the caller keeps the data.
  if (tcp_write(s.pcb, data.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) return 0;
  return n;
}

bool LwipStack::has_unacknowledged(SocketId id) const {
  auto& s = impl_->at(id);
  return s.pcb && s.pcb->unacked != nullptr;
}

std::uint32_t LwipStack::acknowledged_through(SocketId id) const {
  auto& s = impl_->at(id);
  // Sequence numbers wrap at 2^32, so progress shows as a changed value, not a larger one. It is 0
  // once the pcb is gone.
  return s.pcb ? s.pcb->lastack : 0;
}

void LwipStack::close_send(SocketId id) {
  auto& s = impl_->at(id);
  Impl::sync(s);
  // The arguments leave receiving open and end sending.
  if (s.pcb) (void)tcp_shutdown(s.pcb, 0, 1);
}

// Can be repeated: pcb and listening are cleared on the first call, so the pcb is not abandoned
// twice nor the listener's count lowered twice. A pcb in TIME-WAIT is let go by sync and stays
// with lwIP. Received bytes remain until remove.
void LwipStack::abort(SocketId id) {
  auto& s = impl_->at(id);
  Impl::sync(s);
  if (s.pcb) {
    Impl::forget(s.pcb);
    tcp_abandon(s.pcb, 0);
    s.pcb = nullptr;
  }
  if (s.listening) {
    s.listening = false;
    impl_->release_listener(s.listen_port);
  }
  s.detached_state = TcpState::Closed;
}

void LwipStack::remove(SocketId id) {
  abort(id);
  impl_->slots.at(id).reset();
}

const char* tcp_state_name(TcpState s) {
  static const char* const names[] = {"CLOSED",     "LISTEN",     "SYN-SENT",   "SYN-RECEIVED",
                                      "ESTABLISHED", "FIN-WAIT-1", "FIN-WAIT-2", "CLOSE-WAIT",
                                      "CLOSING",    "LAST-ACK",   "TIME-WAIT"};
  // Indexes by enum value, so the names must stay in step with TcpState.
  return names[static_cast<int>(s)];
}

}  // namespace pemvo::netstack::detail
