#include "vpn_node/run.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include "base/cancel_async.h"
#include "base/log.h"
#include "base/strand.h"
#include "control/requests.h"
#include "vpn_node/derp.h"
#include "vpn_node/file_receive.h"
#include "vpn_node/instance.h"
#include "vpn_node/ipc_server.h"
#include "vpn_node/ipc_status.h"
#include "vpn_node/map.h"
#include "vpn_node/packets.h"
#include "vpn_node/socks.h"
#include "vpn_node/stun.h"
#include "vpn_node/tasks.h"
#include "vpn_node/tun.h"
#include "netstack/netstack.h"
#include "wg/router_channels.h"
#include "meshsock/udp_socket.h"

namespace pemvo::vpn_node {

namespace {

namespace asio = boost::asio;
using MapMessage = base::Result<std::optional<control::MapResponse>>;

constexpr std::uint16_t kNodeUdpPort = 41641;

void print(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();
}

// Cancels the token however the command ends, so every task it started ends.
struct CancelOnExit {
  base::CancelToken token;
  ~CancelOnExit() { token.cancel(); }
};

// Reads the map stream into `messages` until it ends, fails or `token` is
// cancelled; the end or the failure is the last item.
base::Task<void> map_reader(control::MapStream stream, base::Sender<MapMessage> messages, base::CancelToken token) {
  for (;;) {
    auto reading = control::read_map_message(stream);
    auto cancelled = base::wait_cancelled(token);
    auto raced = co_await base::select(std::move(reading), std::move(cancelled));
    if (raced.index() == 1) co_return;
    MapMessage message = std::move(std::get<0>(raced));
    const bool last = !message.ok() || !*message;
    if (!co_await messages.send(std::move(message)) || last) co_return;
  }
}

base::Task<void> report_result(base::Task<base::Status> op, base::OneshotSender<base::Status> result) {
  base::Status status = co_await std::move(op);
  result.send(std::move(status));
}

base::Task<void> endpoint_report_task(control::ControlClient client, control::MapPollRequest report) {
  auto sent = co_await control::control_map(client, report);
  if (!sent.ok()) PEMVO_WARN("pemvo_agent::vpn", "回報直連端點失敗", {"error", sent.error()});
  // The answer is dropped unread.
}

// The addresses of the control server (the relay's too), which accepted
// routes must not cover.
base::Task<std::vector<wg::IpAddr>> server_addresses(std::string host) {
  std::vector<wg::IpAddr> out;
  if (auto ip = base::parse_ip_address(host)) {
    out.push_back(*ip);
    co_return out;
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) co_return out;
  for (const auto& entry : results) {
    if (auto ip = base::parse_ip_address(entry.endpoint().address().to_string())) out.push_back(*ip);
  }
  co_return out;
}

// What start-up brings before the node talks to anybody.
struct StartUp {
  NodeIdentity identity;
  std::optional<platform::LocalChannelClaim> channel;  // none in status-only mode
};

// The option check, the server address and keys, and the local channel's
// name claimed.
base::Result<StartUp> start_up(const NodeConfig& args) {
  PEMVO_CHECK(check_vpn_options(args));
  PEMVO_TRY(NodeIdentity identity, load_node_identity(args));
  StartUp started{std::move(identity), std::nullopt};
  if (!args.status_only) {
    PEMVO_TRY(auto claimed, claim_vpn_channel(args.key_file));
    started.channel.emplace(std::move(claimed));
  }
  return started;
}

// Everything of the running node that its steps work on. Gone before the
// run waits for its tasks, so that what the tasks wait on closes.
struct Running {
  control::ControlServer server;
  NodeKeys keys;
  control::ControlClient client;
  control::MapPollRequest kept;
  control::MapResponse stored;
  std::shared_ptr<NodeState> node = std::make_shared<NodeState>();
  std::unique_ptr<TunState> tun{};
  // The data plane's ends, until the tasks take them.
  std::optional<base::Receiver<wg::OutboundItem>> outbound{};
  std::optional<base::Receiver<wg::InboundItem>> inbound{};
  std::optional<AdapterEnd> adapter_in{}, adapter_out{};
  std::optional<base::Receiver<netstack::NetstackStream>> peerapi_conns{};
  std::optional<base::Receiver<Endpoints>> endpoint_lists{};
};

// Router, adapter routes, path selection, the shared copy, the status text.
base::Status apply_stored_map(Running& r, std::ostream& out) {
  wg::router_apply_netmap(*r.node->router, r.stored);
  if (r.tun) PEMVO_CHECK(sync_routes(*r.tun, r.stored));
  meshsock::meshsock_apply_netmap(*r.node->meshsock, r.stored.peers);
  r.node->view->set_network_map(std::make_shared<const control::MapResponse>(r.stored));
  print(out, format_status(r.stored));
  return {};
}

// One run of the node: its steps in order, and what they share.
class NodeRun {
 public:
  NodeRun(asio::any_io_executor executor, NodeConfig args, base::CancelToken token, std::ostream& out,
          VpnTiming timing, NodeReady on_ready)
      : executor_(std::move(executor)),
        args_(std::move(args)),
        token_(std::move(token)),
        out_(out),
        timing_(std::move(timing)),
        on_ready_(std::move(on_ready)) {}

  base::Task<base::Status> run();

 private:
  base::Task<base::Result<std::optional<NodeLogin>>> log_in(const StartUp& started);
  base::Task<base::Status> start_data_plane(Running& r);
  base::Task<base::Status> start_local_channel(Running& r, platform::LocalChannelClaim channel);
  base::Task<base::Status> start_tasks(Running& r);
  void announce(Running& r);
  base::Task<base::Status> map_loop(Running& r, control::MapStream stream);
  void release(Running& r);

  asio::any_io_executor executor_;
  NodeConfig args_;
  base::CancelToken token_;
  std::ostream& out_;
  VpnTiming timing_;
  NodeReady on_ready_;
  TaskGroup tasks_;
  // The adapter's packet tasks hold its descriptors, and the device goes
  // with the last of them; they stop only after its routes are deleted.
  base::CancelToken adapter_stop_;
  // Held until every task has ended: its disk threads are joined where it
  // goes, which is here and not on a connection's strand.
  std::shared_ptr<filedrop::FiledropReceiver> receiver_;
};

// The node on its own strand; the tasks it starts get strands of `executor`.
base::Task<base::Status> NodeRun::run() {
  CancelOnExit guard{token_};
  PEMVO_CO_TRY(StartUp started, start_up(args_));
  auto logging_in = log_in(started);
  auto logged_in = co_await std::move(logging_in);
  if (!logged_in.ok()) co_return std::move(logged_in).error();
  if (!*logged_in) co_return base::ok_status();
  NodeLogin login = std::move(**logged_in);

  base::Status result;
  {
    Running r{.server = started.identity.server,
              .keys = started.identity.keys,
              .client = std::move(login.client),
              .kept = std::move(login.map_request),
              .stored = std::move(login.netmap)};
    auto data_plane = start_data_plane(r);
    PEMVO_CO_CHECK(co_await std::move(data_plane));
    auto channel = start_local_channel(r, std::move(*started.channel));
    started.channel.reset();
    result = co_await std::move(channel);
    if (result.ok()) {
      auto starting = start_tasks(r);
      result = co_await std::move(starting);
    }
    if (result.ok()) {
      announce(r);
      auto looping = map_loop(r, std::move(login.stream));
      result = co_await std::move(looping);
    }
    release(r);
  }
  co_await tasks_.join();
  receiver_.reset();
  co_return result;
}

// The first login and its network map; none when the run ends there (the
// token was cancelled, or a status-only run has printed its status).
base::Task<base::Result<std::optional<NodeLogin>>> NodeRun::log_in(const StartUp& started) {
  auto logging_in = node_login(started.identity.server, started.identity.keys, args_, out_, token_, timing_);
  auto logged_in = co_await std::move(logging_in);
  if (!logged_in.ok() || !*logged_in) co_return logged_in;
  print(out_, format_status((*logged_in)->netmap));
  if (args_.status_only) co_return std::optional<NodeLogin>();
  co_return logged_in;
}

// Router, adapter, stack, UDP socket, path selection and the Filedrop
// receiver, with the two tasks that feed the router. Every failure comes
// before any task runs, so that it leaves nothing to wait for.
base::Task<base::Status> NodeRun::start_data_plane(Running& r) {
  NodeState& node = *r.node;
  // Router and its two channels.
  auto [outbound_tx, outbound_rx] = base::channel<wg::OutboundItem>(wg::kOutboundCapacity);
  auto [inbound_tx, inbound_rx] = base::channel<wg::InboundItem>(wg::kInboundCapacity);
  r.outbound.emplace(std::move(outbound_rx));
  r.inbound.emplace(std::move(inbound_rx));
  node.router = wg::router_new(r.keys.node, std::move(outbound_tx), std::move(inbound_tx));
  wg::router_apply_netmap(*node.router, r.stored);

  // The adapter, with --tun: its descriptors go to the packet tasks.
  if (args_.adapter_name) {
    auto servers = co_await server_addresses(r.server.host);
    auto opened = open_tun(r.stored, *args_.adapter_name, args_.accept_routes, std::move(servers));
    if (!opened.ok()) co_return std::move(opened).error();
    r.tun = std::move(*opened);
    node.adapter = r.tun->device();
    r.adapter_in.emplace(executor_, node.adapter->reader());
    r.adapter_out.emplace(executor_, node.adapter->writer());
    node.adapter->release();
  }

  // The stack serves SOCKS5 dials, forwarded connections and the PeerAPI.
  if (args_.socks5 || args_.allow_incoming || args_.filedrop_dir) {
    node.stack =
        netstack::netstack_start(executor_, netstack::router_stack_link(node.router), args_.allow_incoming, token_);
  }

  // The node's UDP socket: the usual port, else any.
  const auto udp_strand = asio::make_strand(executor_);
  auto bound =
      meshsock::udp_socket_bind(udp_strand, base::SocketAddress{base::IpAddress::v4(0, 0, 0, 0), kNodeUdpPort});
  if (!bound.ok())
    bound = meshsock::udp_socket_bind(udp_strand, base::SocketAddress{base::IpAddress::v4(0, 0, 0, 0), 0});
  if (!bound.ok()) co_return std::move(bound).error();
  node.meshsock = meshsock::meshsock_new(node.router, r.keys.disco, node_public_key(r.keys), std::move(*bound));
  meshsock::meshsock_apply_netmap(*node.meshsock, r.stored.peers);

  // Filedrop: the receive folder, the router's pass for the PeerAPI port
  // and the stack's listener on it.
  if (args_.filedrop_dir) {
    const std::uint16_t port = *peerapi_port(args_, r.keys);
    auto made = filedrop::filedrop_receiver_new(*args_.filedrop_dir);
    if (!made.ok()) {
      co_return base::Error(
          fmt::format("Filedrop 收檔資料夾 {}：{}", args_.filedrop_dir->string(), made.error().message()));
    }
    receiver_ = std::move(*made);
    node.router->peerapi_port.store(port);
    node.peerapi_port = port;
    auto listening = netstack::netstack_listen(*node.stack, port);
    auto listened = co_await std::move(listening);
    if (!listened.ok()) co_return std::move(listened).error();
    r.peerapi_conns.emplace(std::move(*listened));
  }
  tasks_.spawn_on(udp_strand, meshsock::udp_recv_loop(node.meshsock, token_));
  if (r.adapter_in) {
    tasks_.spawn(executor_, tun_read_task(std::move(*r.adapter_in), node.router, adapter_stop_));
    r.adapter_in.reset();
  }

  DataPlaneView::FiledropSource filedrop_source;
  if (receiver_) {
    filedrop_source = [receiver = receiver_, port = *node.peerapi_port] { return filedrop_facts(*receiver, port); };
  }
  node.view = std::make_shared<DataPlaneView>(node.router, node.meshsock, node.stack, std::move(filedrop_source));
  node.view->set_network_map(std::make_shared<const control::MapResponse>(r.stored));
  co_return base::ok_status();
}

// The local channel; a server that ends at once ends the command.
base::Task<base::Status> NodeRun::start_local_channel(Running& r, platform::LocalChannelClaim channel) {
  auto [result_tx, result_rx] = base::oneshot<base::Status>();
  tasks_.spawn(executor_, report_result(ipc_serve(std::move(channel), r.node->view, token_, timing_.ipc),
                                        std::move(result_tx)));
  auto waiting = result_rx.receive();
  auto early = co_await base::with_timeout(timing_.channel_start, std::move(waiting));
  if (early && *early && !(*early)->ok()) co_return std::move(**early);
  co_return base::ok_status();
}

// The packet, relay, clock and discovery tasks, the PeerAPI and the SOCKS5
// proxy; a proxy that cannot listen ends the command.
base::Task<base::Status> NodeRun::start_tasks(Running& r) {
  NodeState& node = *r.node;
  const base::CancelToken& inbound_stop = r.adapter_out ? adapter_stop_ : token_;
  tasks_.spawn(executor_, inbound_dispatch_task(inbound_stop, std::move(*r.inbound), r.node, std::move(r.adapter_out)));
  r.inbound.reset();
  r.adapter_out.reset();
  tasks_.spawn(executor_, net_send_task(std::move(*r.outbound), node.meshsock));
  r.outbound.reset();
  tasks_.spawn(executor_, derp_client_task(r.server, r.keys.node, args_.insecure, r.node, token_, timing_, tasks_));
  tasks_.spawn(executor_, clock_task(node.router, node.meshsock, token_, timing_));

  auto [lists_tx, lists_rx] = base::channel<Endpoints>(1);
  r.endpoint_lists.emplace(std::move(lists_rx));
  auto choosing = choose_stun_server(r.stored, r.server.host);
  std::optional<base::SocketAddress> stun = co_await std::move(choosing);
  tasks_.spawn(executor_, endpoint_discovery_task(stun, std::move(lists_tx), node.meshsock, token_, timing_));

  if (receiver_) {
    print(out_, fmt::format("Filedrop：收檔中，存在 {}（`pemvo-agent vpn file get <資料夾>` 取出；"
                            "只收同一個使用者自己的裝置傳來的）\n",
                            receiver_->folder().string()));
    // The acceptor ends when the stack closes its channel.
    PeerApiCallerLookup lookup = [view = node.view](const base::IpAddress& source) {
      const auto map = view->network_map();
      return resolve_peerapi_caller(map.get(), source);
    };
    PeerApiSpawn spawn_conn = [tasks = tasks_, executor = executor_](base::Task<void> serving) mutable {
      tasks.spawn(executor, std::move(serving));
    };
    tasks_.spawn(executor_, peerapi_accept_task(std::move(*r.peerapi_conns), std::move(lookup), receiver_,
                                                timing_.filedrop, std::move(spawn_conn)));
    r.peerapi_conns.reset();
  }

  if (args_.socks5) {
    auto binding = socks5_bind(*args_.socks5);
    auto listener = co_await std::move(binding);
    if (!listener.ok()) co_return std::move(listener).error();
    print(out_, socks5_start_line(*args_.socks5));
    tasks_.spawn(executor_, socks5_listen_task(std::move(*listener), node_socks_router(node.view), token_));
  }
  co_return base::ok_status();
}

// The lines that say the node is up, then the ready call.
void NodeRun::announce(Running& r) {
  if (args_.allow_incoming) {
    print(out_, "允許連進來：別的節點連這台 VPN 位址的埠 → 轉到本機 127.0.0.1 同一個埠（存取政策仍然有效）\n");
  }
  print(out_, fmt::format("（`pemvo-agent vpn ping <名稱>` 可以測試連線。{}Ctrl-C 結束）\n",
                          r.tun ? "虛擬網卡已啟用，其他程式可直接連 VPN IP。" : "免網卡模式：其他程式可經 --socks5 代理。"));
  if (on_ready_) on_ready_(r.node);
}

// The network-map loop: map updates and endpoint lists while the stream
// lasts, reconnects with back-off when it ends, until the token is cancelled.
base::Task<base::Status> NodeRun::map_loop(Running& r, control::MapStream stream) {
  int backoff = 1;
  std::optional<base::Receiver<MapMessage>> messages;
  auto start_reader = [&](control::MapStream from) {
    auto [tx, rx] = base::channel<MapMessage>(1);
    messages.emplace(std::move(rx));
    tasks_.spawn(executor_, map_reader(std::move(from), std::move(tx), token_));
  };
  start_reader(std::move(stream));
  bool streaming = true;
  while (!token_.is_cancelled()) {
    if (streaming) {
      auto next_message = messages->receive();
      auto next_list = r.endpoint_lists->receive();
      auto cancelled = base::wait_cancelled(token_);
      auto raced = co_await base::select(std::move(next_message), std::move(next_list), std::move(cancelled));
      if (raced.index() == 2) break;
      if (raced.index() == 1) {
        auto& list = std::get<1>(raced);
        if (!list) continue;  // discovery ended: only at shutdown
        r.kept.endpoints = *list;
        tasks_.spawn(executor_, endpoint_report_task(r.client, endpoint_report(r.kept, *list)));
        continue;
      }
      auto& message = std::get<0>(raced);
      std::string reason;
      if (!message || (message->ok() && !**message)) {
        reason = "伺服器關閉了連線";
      } else if (!message->ok()) {
        reason = message->error().message();
      } else {
        merge_map_update(r.stored, std::move(***message));
        print(out_, "— 更新 —\n");
        PEMVO_CO_CHECK(apply_stored_map(r, out_));
        continue;
      }
      PEMVO_WARN("pemvo_agent::vpn", "控制連線斷了，重連中（資料面照常）", {"error", reason});
      messages.reset();
      streaming = false;
    }
    // Reconnecting.
    if (co_await cancelled_within(timing_.backoff_unit * backoff, token_)) break;
    backoff = std::min(backoff * 2, timing_.map_backoff_cap);
    control::MapPollRequest kept = r.kept;
    kept.hostinfo = build_hostinfo(args_.hostname, peerapi_port(args_, r.keys));
    auto attempt = control_login(r.server, r.keys, args_, kept, LoginKind::reconnect, out_, token_, timing_);
    auto attempted = co_await std::move(attempt);
    if (!attempted.ok()) {
      PEMVO_WARN("pemvo_agent::vpn", fmt::format("重連控制伺服器失敗，{} 秒後再試", backoff),
                 {"error", attempted.error()});
      continue;
    }
    if (!*attempted) break;
    NodeLogin fresh = std::move(**attempted);
    r.client = std::move(fresh.client);
    r.stored = std::move(fresh.netmap);
    start_reader(std::move(fresh.stream));
    streaming = true;
    backoff = 1;
    print(out_, "— 重新連上控制伺服器 —\n");
    PEMVO_CO_CHECK(apply_stored_map(r, out_));
  }
  co_return base::ok_status();
}

// Release, in order: endpoint lists, the node's shared record, the adapter
// with its routes, the keys; then the tokens stop every task.
void NodeRun::release(Running& r) {
  r.endpoint_lists.reset();
  r.node.reset();
  r.tun.reset();
  r.keys.wipe();
  token_.cancel();
  adapter_stop_.cancel();
}

}  // namespace

base::Task<base::Status> run_vpn_node(NodeConfig args, base::CancelToken token, std::ostream& out, VpnTiming timing,
                                      NodeReady on_ready) {
  // Start-up and the map loop select between waits, so they keep to one
  // strand even when several threads run the io_context.
  auto executor = co_await asio::this_coro::executor;
  auto run = std::make_unique<NodeRun>(executor, std::move(args), std::move(token), out, std::move(timing),
                                       std::move(on_ready));
  auto node = run->run();
  co_return co_await base::on_own_strand(std::move(node));
}

}  // namespace pemvo::vpn_node
