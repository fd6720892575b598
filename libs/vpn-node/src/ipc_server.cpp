/*
 * Serves requests from programs on the same machine over a local socket. ipc_serve hands the
 * listening socket to an accept loop, which starts one coroutine on its own strand for a client of
 * the same user; ipc_dispatch then reads one request line and answers it. Status, folder and ping
 * requests stream text and finish with a code line marked by a NUL byte. A file send instead
 * answers "ok" or an error line, and after "ok" the socket becomes a raw relay to the peer.
 * Clients share one NodeView, and replies go through a LineWriter, which remembers that the client
 * has gone.
 */
#include "vpn_node/ipc_server.h"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strand.h"
#include "base/unicode.h"
#include "platform/local_channel.h"
#include "rd_relay/tcp.h"
#include "vpn_node/ipc_node.h"
#include "vpn_node/ipc_status.h"
#include "wg/packet.h"

namespace pemvo::vpn_node {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "pemvo_agent::vpn_ipc";
constexpr size_t kFileCopyBuffer = 8192;
// Upper bound on one request's count. Sequence numbers run from 1 to this value, so the cast to 16
// bits in run_ping loses nothing.
constexpr uint32_t kMaxEchoRequests = 100;

// Ping and file lookups share this text. It names both possible causes because the map lists
// visible peers only, so a mistyped name and a peer hidden by policy look the same here.
base::Error not_visible(const std::string& peer) {
  return base::Error("找不到「" + peer + "」：不在看得到的節點裡（名稱打錯，或存取政策沒有允許）");
}

double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Writes reply lines as soon as they are formed. The first failed write
// (the client went away) is kept and every later line dropped.
class LineWriter {
 public:
  explicit LineWriter(IpcPipe& pipe) : pipe_(pipe) {}

  // Takes the text by value: the coroutine frame then owns the bytes while async_write is
  // suspended. The error goes into `ec` instead of being thrown, so callers learn of it from
  // broken().
  asio::awaitable<void> write(std::string text) {
    if (broken_) co_return;
    boost::system::error_code ec;
    co_await asio::async_write(pipe_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) broken_ = base::Error(ec.message()).context("write local channel");
  }
  asio::awaitable<void> line(std::string text) {
    text.push_back('\n');
    co_await write(std::move(text));
  }
  // Long-running callers must look here after writing, since write() and line() report nothing
  // themselves.
  const std::optional<base::Error>& broken() const { return broken_; }

 private:
  IpcPipe& pipe_;
  std::optional<base::Error> broken_;
};

// Sends the echo requests one at a time and reports a line for each. The result is the code for
// the client: 0 if at least one reply came, 1 if none did. An error result is turned into an error
// line and code 2 by ipc_dispatch.
asio::awaitable<base::Result<int32_t>> run_ping(LineWriter& out, NodeView& node, IpcPing request,
                                                IpcServerTiming timing) {
  // One map serves the whole run, for finding the target and for looking up its key later. The
  // direct path is asked for again at each reply, so the path shown can change from line to line.
  auto map = node.network_map();
  const auto target = map ? find_ping_target(*map, request.peer) : std::nullopt;
  if (!target) co_return not_visible(request.peer);
  std::optional<wg::IpAddr> own;
  // The target is an IPv4 address by find_ping_target's rule, so the source must be IPv4 too; the
  // first one listed is used.
  for (const auto& a : node.own_addresses()) {
    if (!a.is_v6) {
      own = a;
      break;
    }
  }
  if (!own) co_return base::Error("這台還沒有 VPN 位址");

  // The low 16 bits of a random number identify this run. Waiters are keyed by id and sequence
  // number, which keeps simultaneous pings from different clients apart unless they draw the same
  // id.
  const auto id = static_cast<uint16_t>(base::OsRandom::instance().next_u64());
  // A count of 0 becomes 1 and a count of 500 becomes 100.
  const uint32_t n = std::clamp<uint32_t>(request.count, 1, kMaxEchoRequests);
  static constexpr std::string_view kPayload = "pemvo-ping";
  const auto payload = std::span(reinterpret_cast<const uint8_t*>(kPayload.data()), kPayload.size());
  const std::string who = shown_peer_text(target->short_name) + "（" + wg::to_string(target->address) + "）";
  const auto& clock = base::SystemClock::instance();

  uint32_t replies = 0;
  std::chrono::steady_clock::duration fastest{}, total{};
  for (uint32_t i = 1; i <= n; ++i) {
    const auto seq = static_cast<uint16_t>(i);
    // The waiter is registered before the packet leaves; a reply that came back first would
    // otherwise find nobody waiting.
    auto waiter = node.ping_waiters().insert(id, seq);
    const auto sent = clock.steady_now();
    const auto packet = wg::build_icmp_echo(*own, target->address, id, seq, payload);
    // A failed send ends the whole run with an error, unlike a lost reply, which only costs its
    // own line. The waiter has to be removed by hand on this path.
    if (auto st = node.send_packet(packet); !st.ok()) {
      node.ping_waiters().remove(id, seq);
      co_return std::move(st).error();
    }
    auto wait = waiter.receive();
    // The outer optional is empty on timeout and the inner one when the waiter yields no value;
    // both count as no answer. A real value is a time point, from which `sent` is subtracted.
    auto arrived = co_await base::with_timeout(timing.ping_wait, std::move(wait));
    if (arrived && arrived->has_value()) {
      const auto echo = **arrived - sent;
      // The first reply sets the minimum, because the initial zero would otherwise win every
      // comparison.
      fastest = replies == 0 ? echo : std::min(fastest, echo);
      total += echo;
      ++replies;
      std::string path = "經 DERP 中繼";
      if (map) {
        // direct_path wants the peer's key while the target holds only its address, so the peer is
        // found again through that address. Without a direct path the relay text stays.
        for (const auto& peer : map->peers) {
          if (!node_has_address(peer, target->address)) continue;
          if (auto direct = node.direct_path(peer.key.bytes)) path = "直連 " + base::format_socket_address(*direct);
          break;
        }
      }
      co_await out.line(fmt::format("{}回應：seq={} 時間={:.1f} ms，{}", who, seq, millis(echo), path));
    } else {
      // Drops the registration for this sequence number, so unanswered requests do not pile up in
      // the shared waiter table.
      node.ping_waiters().remove(id, seq);
      co_await out.line(fmt::format("{}逾時：seq={}（對方離線、還沒跑資料面，或存取政策擋了 ICMP）", who, seq));
    }
    // The value does not matter here: ipc_dispatch returns the write error once it sees that the
    // writer is broken.
    if (out.broken()) co_return 0;
    if (i < n) {
      // Spacing counts from the send, not from the reply. With a spacing of 1000 ms and a reply
      // after 30 ms the sleep is 970 ms; if the wait took longer than the spacing, the next
      // request goes out at once.
      const auto next = sent + timing.ping_spacing;
      const auto now = clock.steady_now();
      if (next > now) co_await base::sleep_for(next - now);
    }
  }
  if (replies > 0) {
    // The average divides by the replies, not by the requests: 3 replies out of 4 taking 30 ms in
    // total give 10.0 ms.
    co_await out.line(fmt::format("{}/{} 有回應，最快 {:.1f} ms、平均 {:.1f} ms", replies, n, millis(fastest),
                                  millis(total) / replies));
    co_return 0;
  }
  co_await out.line(fmt::format("{} 個都沒有回應", n));
  co_return 1;
}

// Where a Filedrop stream goes: the peer's short name and its file-sharing
// address, checked under one look at the map.
struct FileDestination {
  std::string short_name;
  base::SocketAddress address;
};

// Runs its checks in a fixed order, so the client gets the first reason that applies: no
// user-space stack, unknown peer, other owner, no port, offline, no address. `peer` points into
// `map`, which must stay in scope until the result, made of copies, is built.
base::Result<FileDestination> file_destination(NodeView& node, const std::string& peer_text) {
  if (!node.has_user_stack()) return base::Error("這台的 `vpn up` 沒有開使用者空間 TCP");
  auto map = node.network_map();
  const control::Node* peer = map ? find_file_peer(*map, peer_text) : nullptr;
  if (!peer) return not_visible(peer_text);
  const std::string short_name = shown_peer_text(first_label(peer->name));
  if (map->node) {
    const auto& self = *map->node;
    // Equal users are not enough: a tag on either device also rules the transfer out.
    if (peer->user != self.user || !peer->tags.empty() || !self.tags.empty()) {
      return base::Error(short_name +
                         " 不是你自己的裝置（別的使用者或帶標籤）：Filedrop 只能傳給同一個使用者自己的裝置");
    }
  }
  const auto port = peer_peerapi_port(*peer);
  if (!port) return base::Error(short_name + " 沒有開 Filedrop（沒有宣告 PeerAPI：舊版用戶端，或那台關掉了收檔）");
  // `online` is optional, and comparing with false matches only a peer known to be offline. One
  // whose state is unknown goes on to the dial.
  if (peer->online == false) return base::Error(short_name + " 離線中");
  std::optional<wg::IpAddr> chosen;
  // The first IPv4 address wins wherever it stands; the first IPv6 one is kept only as a fallback.
  // A list of IPv6, IPv4, IPv6 yields the middle entry. Entries that do not parse are skipped.
  for (const auto& entry : peer->addresses) {
    auto prefix = wg::parse_ip_prefix(entry);
    if (!prefix) continue;
    if (!prefix->addr.is_v6) {
      chosen = prefix->addr;
      break;
    }
    if (!chosen) chosen = prefix->addr;
  }
  if (!chosen) return base::Error(short_name + " 沒有 VPN 位址");
  return FileDestination{short_name, base::SocketAddress{*chosen, *port}};
}

// After "ok" the channel carries the bytes of the peer's file-sharing
// connection both ways. Its own failures end the connection quietly.
asio::awaitable<base::Status> run_file_send(IpcPipe& pipe, const IpcRequestLine& request_line, NodeView& node,
                                            IpcFileSend request, IpcServerTiming timing) {
  LineWriter out(pipe);
  auto dest = file_destination(node, request.peer);
  std::optional<netstack::NetstackStream> stream;
  // Lookup, timeout and dial failures are gathered here so that one place reports them. Once the
  // client has read the error line, the request counts as handled and the status is ok.
  std::optional<base::Error> failed;
  if (!dest.ok()) {
    failed = dest.error();
  } else {
    auto dial = node.stack_connect(dest->address);
    auto dialled = co_await base::with_timeout(timing.file_dial, std::move(dial));
    if (!dialled) {
      failed = base::Error("連 " + base::format_socket_address(dest->address) + " 逾時（對方沒在跑資料面？）");
    } else if (!dialled->ok()) {
      failed = dialled->error();
    } else {
      stream.emplace(std::move(**dialled));
    }
  }
  if (failed) {
    co_await out.line("錯誤：" + failed->message());
    if (out.broken()) co_return *out.broken();
    co_return base::ok_status();
  }
  // The client must wait for "ok" before its first byte.
  boost::system::error_code ec;
  // Bytes in `after` have already left the socket, and the relay below reads from the socket
  // itself, so they would be missing from the start of the peer's stream. The client gets no reply
  // line in this case.
  if (!request_line.after.empty() || pipe.available(ec) > 0) co_return base::Error("接通前不該先送資料");
  co_await out.line("ok " + dest->short_name + " " + base::format_socket_address(dest->address));
  if (out.broken()) co_return *out.broken();
  rd_relay::LocalPipeStream local(pipe);
  netstack::NetstackStreamIo remote(std::move(*stream));
  // Runs until the relay is finished. No code line follows, since by now the channel carries
  // file-sharing bytes and not text.
  auto copied = co_await rd_relay::relay_pipe(local, remote, nullptr, kFileCopyBuffer);
  (void)copied;
  co_return base::ok_status();
}

// Runs detached, so nobody receives its result and a failure only reaches the debug log. Pipe and
// node are held by value because the accept loop moves on at once.
asio::awaitable<void> serve_client(IpcPipe pipe, std::shared_ptr<NodeView> node, IpcServerTiming timing) {
  auto st = co_await ipc_dispatch(std::move(pipe), std::move(node), timing);
  if (!st.ok()) PEMVO_DEBUG(kTarget, "本機控制通道", {"error", st.error().report()});
}

}  // namespace

// Accepts the full name, its first label or the IPv4 address as text, and returns the first match
// in map order. A peer whose name matches but which has no IPv4 address is passed over, since the
// echo is built for IPv4.
std::optional<PingTarget> find_ping_target(const control::MapResponse& map, std::string_view peer) {
  const std::string query = name_for_matching(peer);
  for (const auto& node : map.peers) {
    const std::string name = name_for_matching(node.name);
    for (const auto& entry : node.addresses) {
      // Cuts the prefix length off. Without a slash find() gives npos and substr keeps the whole
      // entry.
      const std::string_view text = std::string_view(entry).substr(0, entry.find('/'));
      // Dotted IPv4 text has at most 4 × 3 digits and 3 dots, 15 characters, so longer entries are
      // skipped before parsing.
      if (text.size() > 15) continue;
      const auto addr = wg::parse_ip_addr(text);
      if (!addr || addr->is_v6) continue;
      if (query == name || query == first_label(name) || query == wg::to_string(*addr)) {
        return PingTarget{std::string(first_label(name)), *addr};
      }
    }
  }
  return std::nullopt;
}

// Compares parsed addresses, so different spellings of one IPv6 address match. The prefix length
// is ignored, and an entry that does not parse counts as no match.
bool node_has_address(const control::Node& node, const wg::IpAddr& addr) {
  for (const auto& entry : node.addresses) {
    const auto a = wg::parse_ip_addr(std::string_view(entry).substr(0, entry.find('/')));
    if (a && *a == addr) return true;
  }
  return false;
}

std::optional<uint16_t> peer_peerapi_port(const control::Node& node) {
  const auto it = node.hostinfo.extra.find("Services");
  if (it == node.hostinfo.extra.end() || !it->second.is_array()) return std::nullopt;
  // The outer loop goes over the kinds, so a peerapi4 entry is preferred even when a peerapi6
  // entry stands before it in the list.
  for (const char* proto : {"peerapi4", "peerapi6"}) {
    for (const auto& s : it->second) {
      if (!s.is_object()) continue;
      const auto p = s.find("Proto");
      const auto port = s.find("Port");
      if (p == s.end() || !p->is_string() || *p != proto) continue;
      // An entry with a missing, negative or non-integer port is skipped and the search goes on,
      // whereas an unsigned port out of range settles the answer: a first peerapi4 port of 0 gives
      // none even if a good peerapi6 follows.
      if (port == s.end() || !port->is_number_unsigned()) continue;
      // The first entry of the kind decides; out of range means none.
      const auto v = port->get<uint64_t>();
      if (v >= 1 && v <= 65535) return static_cast<uint16_t>(v);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The result points into `map.peers` and is valid only while the caller keeps that map. Unlike the
// ping lookup, this one also accepts IPv6 addresses.
const control::Node* find_file_peer(const control::MapResponse& map, std::string_view peer) {
  // A colon or dot at the end is dropped, so "Laptop:" finds the peer named "laptop".
  const std::string query = name_for_matching(peer, ":.");
  const auto as_addr = wg::parse_ip_addr(query);
  for (const auto& node : map.peers) {
    const std::string name = name_for_matching(node.name);
    if (query == name || query == first_label(name) || (as_addr && node_has_address(node, *as_addr))) return &node;
  }
  return nullptr;
}

// A request that arrives late, is not UTF-8 or cannot be parsed ends the connection with an error
// for the caller and no reply. After that point failures are told to the client as text.
asio::awaitable<base::Status> ipc_dispatch(IpcPipe pipe, std::shared_ptr<NodeView> node, IpcServerTiming timing) {
  auto got = co_await read_ipc_request_line(pipe, timing.request_line);
  if (!got) co_return base::Error("請求行沒有在時限內完整送來（或超過 64 KiB）");
  if (!base::is_valid_utf8(got->line)) co_return base::Error("stream did not contain valid UTF-8");
  auto request = parse_ipc_request(got->line);
  if (!request.ok()) co_return std::move(request).error();

  // Handled before the writer and the code line are set up, because a file send has its own reply
  // form and takes over the pipe.
  if (auto* send = std::get_if<IpcFileSend>(&*request)) {
    co_return co_await run_file_send(pipe, *got, *node, std::move(*send), timing);
  }
  LineWriter out(pipe);
  base::Result<int32_t> code = 0;
  if (std::holds_alternative<IpcStatus>(*request)) {
    co_await out.write(format_dataplane_status(*node));
  } else if (std::holds_alternative<IpcFileDir>(*request)) {
    if (auto f = node->filedrop()) {
      co_await out.line(f->folder.string());
    } else {
      code = base::Error("這台的 `vpn up` 沒有開 Filedrop（用了 --no-filedrop）");
    }
  } else {
    code = co_await run_ping(out, *node, std::get<IpcPing>(std::move(*request)), timing);
  }
  if (!code.ok()) {
    co_await out.line("錯誤：" + code.error().message());
    code = 2;
  }
  // The leading NUL tells this last line from the text before it: success is NUL, "0", newline.
  // The one-character constructor is needed because the literal "\0" would make an empty string.
  std::string code_line(1, '\0');
  code_line += std::to_string(*code);
  co_await out.line(std::move(code_line));
  if (out.broken()) co_return *out.broken();
  boost::system::error_code ignored;
  pipe.shutdown(IpcPipe::shutdown_both, ignored);
  co_return base::ok_status();
}

namespace {

// Takes over `fd`: it is closed by hand if the acceptor cannot adopt it, and by the acceptor
// afterwards.
asio::awaitable<base::Status> accept_clients(int fd, std::shared_ptr<NodeView> node, base::CancelToken token,
                                             IpcServerTiming timing) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return base::Error(ec.message()).context("local channel");
  }
  for (;;) {
    // The socket is created on its own strand, the same one its coroutine is started on, so a
    // client's handlers never overlap while different clients can still run side by side.
    auto strand = asio::make_strand(acceptor.get_executor());
    IpcPipe client(strand);
    // Index 1 means the token was cancelled, which is the normal way out and gives an ok status.
    // An accept error ends the serving with that error.
    auto got = co_await base::select(acceptor.async_accept(client, asio::redirect_error(asio::use_awaitable, ec)),
                                     base::wait_cancelled(token));
    if (got.index() == 1) break;
    if (ec) co_return base::Error(ec.message(), ec).context("local channel");
    // Another user's process gets nothing, not even a reply.
    if (!platform::peer_is_same_user(client.native_handle())) continue;
    // The client coroutine gets no token: cancelling stops new connections, while clients already
    // started run on with their own reference to the node.
    asio::co_spawn(strand, serve_client(std::move(client), node, timing), asio::detached);
  }
  acceptor.close(ec);
  co_return base::ok_status();
}

}  // namespace

asio::awaitable<base::Status> ipc_serve(platform::LocalChannelClaim claim, std::shared_ptr<NodeView> node,
                                        base::CancelToken token, IpcServerTiming timing) {
  // The claim (its socket file and lock) lives as long as the serving.
  auto fd = claim.listen();
  if (!fd.ok()) co_return std::move(fd).error();
  // The accept loop selects between two waits: it keeps to one strand.
  auto loop = accept_clients(*fd, std::move(node), std::move(token), timing);
  co_return co_await base::on_own_strand(std::move(loop));
}

}  // namespace pemvo::vpn_node
