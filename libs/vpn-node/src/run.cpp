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
#include "vpn_node/ipc_request.h"
#include "vpn_node/derp.h"
#include "vpn_node/file_receive.h"
#include "vpn_node/instance.h"
#include "vpn_node/ipc_server.h"
#include "vpn_node/ipc_status.h"
#include "vpn_node/socks.h"
#include "vpn_node/tun.h"
#include "vpn_node/map.h"
#include "vpn_node/packets.h"
#include "vpn_node/stun.h"
#include "vpn_node/tasks.h"
#include "wg/netstack.h"
#include "wg/router_channels.h"
#include "wg/udp_socket.h"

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

// Everything of the running node that the map loop works on.
struct Running {
  control::ControlServer server;
  NodeKeys keys;
  NodeConfig args;
  control::ControlClient client;
  control::MapPollRequest kept;
  control::MapResponse stored;
  std::shared_ptr<NodeState> node;
  std::unique_ptr<TunState> tun;
};

// Router, adapter routes, path selection, the shared copy, the status text.
base::Status apply_stored_map(Running& r, std::ostream& out) {
  wg::router_apply_netmap(*r.node->router, r.stored);
  if (r.tun) PEMVO_CHECK(sync_routes(*r.tun, r.stored));
  wg::meshsock_apply_netmap(*r.node->meshsock, r.stored.peers);
  r.node->view->set_network_map(std::make_shared<const control::MapResponse>(r.stored));
  print(out, format_status(r.stored));
  return {};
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

// The node on its own strand; the tasks it starts get strands of `executor`.
base::Task<base::Status> run_node(asio::any_io_executor executor, NodeConfig args, base::CancelToken token,
                                  std::ostream& out, VpnTiming timing, NodeReady on_ready) {
  CancelOnExit guard{token};
  PEMVO_CO_CHECK(check_vpn_options(args));
  PEMVO_CO_TRY(NodeIdentity identity, load_node_identity(args));
  std::optional<platform::LocalChannelClaim> channel;
  if (!args.status_only) {
    PEMVO_CO_TRY(auto claimed, claim_vpn_channel(args.key_file));
    channel.emplace(std::move(claimed));
  }

  auto logging_in = node_login(identity.server, identity.keys, args, out, token, timing);
  auto logged_in = co_await std::move(logging_in);
  if (!logged_in.ok()) co_return std::move(logged_in).error();
  if (!*logged_in) co_return base::ok_status();
  NodeLogin login = std::move(**logged_in);
  print(out, format_status(login.netmap));
  if (args.status_only) co_return base::ok_status();

  TaskGroup tasks;
  base::Status result;
  // The adapter's packet tasks hold its descriptors, and the device goes
  // with the last of them; they stop only after its routes are deleted.
  base::CancelToken adapter_stop;
  // Held until every task has ended: its disk threads are joined where it
  // goes, which is here and not on a connection's strand.
  std::shared_ptr<filedrop::FiledropReceiver> receiver;
  {
    Running r{identity.server, identity.keys, args, std::move(login.client), std::move(login.map_request),
              std::move(login.netmap), std::make_shared<NodeState>(), nullptr};
    NodeState& node = *r.node;
    // Router and its two channels.
    auto [outbound_tx, outbound_rx] = base::channel<wg::OutboundItem>(wg::kOutboundCapacity);
    auto [inbound_tx, inbound_rx] = base::channel<std::vector<std::uint8_t>>(wg::kInboundCapacity);
    node.router = wg::router_new(r.keys.node, std::move(outbound_tx), std::move(inbound_tx));
    wg::router_apply_netmap(*node.router, r.stored);

    // The adapter, with --tun: its descriptors go to the packet tasks.
    std::optional<AdapterEnd> adapter_in, adapter_out;
    if (args.adapter_name) {
      auto servers = co_await server_addresses(r.server.host);
      auto opened = open_tun(r.stored, *args.adapter_name, args.accept_routes, std::move(servers));
      if (!opened.ok()) co_return std::move(opened).error();
      r.tun = std::move(*opened);
      node.adapter = r.tun->device();
      adapter_in.emplace(executor, node.adapter->reader());
      adapter_out.emplace(executor, node.adapter->writer());
      node.adapter->release();
    }

    // The stack serves SOCKS5 dials, forwarded connections and the PeerAPI.
    if (args.socks5 || args.allow_incoming || args.filedrop_dir) {
      node.stack = wg::netstack_start(executor, wg::router_stack_link(node.router), args.allow_incoming, token);
    }

    // The node's UDP socket: the usual port, else any.
    const auto udp_strand = asio::make_strand(executor);
    auto bound = wg::udp_socket_bind(udp_strand, base::SocketAddress{base::IpAddress::v4(0, 0, 0, 0), kNodeUdpPort});
    if (!bound.ok()) bound = wg::udp_socket_bind(udp_strand, base::SocketAddress{base::IpAddress::v4(0, 0, 0, 0), 0});
    if (!bound.ok()) co_return std::move(bound).error();
    node.meshsock = wg::meshsock_new(node.router, r.keys.disco, node_public_key(r.keys), std::move(*bound));
    wg::meshsock_apply_netmap(*node.meshsock, r.stored.peers);

    // Filedrop: the receive folder, the router's pass for the PeerAPI port
    // and the stack's listener on it (before any task runs, so that a
    // failure here leaves nothing to wait for).
    std::optional<base::Receiver<wg::NetstackStream>> peerapi_conns;
    if (args.filedrop_dir) {
      const std::uint16_t port = *peerapi_port(args, r.keys);
      auto made = filedrop::filedrop_receiver_new(*args.filedrop_dir);
      if (!made.ok()) {
        co_return base::Error(
            fmt::format("Filedrop 收檔資料夾 {}：{}", args.filedrop_dir->string(), made.error().message()));
      }
      receiver = std::move(*made);
      node.router->peerapi_port.store(port);
      node.peerapi_port = port;
      auto listening = wg::netstack_listen(*node.stack, port);
      auto listened = co_await std::move(listening);
      if (!listened.ok()) co_return std::move(listened).error();
      peerapi_conns.emplace(std::move(*listened));
    }
    tasks.spawn_on(udp_strand, wg::udp_recv_loop(node.meshsock, token));
    if (adapter_in) tasks.spawn(executor, tun_read_task(std::move(*adapter_in), node.router, adapter_stop));

    DataPlaneView::FiledropSource filedrop_source;
    if (receiver) {
      filedrop_source = [receiver, port = *node.peerapi_port] { return filedrop_facts(*receiver, port); };
    }
    node.view = std::make_shared<DataPlaneView>(node.router, node.meshsock, node.stack, std::move(filedrop_source));
    node.view->set_network_map(std::make_shared<const control::MapResponse>(r.stored));

    // The local channel; a server that ends at once ends the command.
    {
      auto [result_tx, result_rx] = base::oneshot<base::Status>();
      tasks.spawn(executor, report_result(ipc_serve(std::move(*channel), node.view, token, timing.ipc),
                                          std::move(result_tx)));
      channel.reset();
      auto waiting = result_rx.receive();
      auto early = co_await base::with_timeout(timing.channel_start, std::move(waiting));
      if (early && *early && !(*early)->ok()) result = std::move(**early);
    }

    std::optional<base::Receiver<Endpoints>> endpoint_lists;
    if (result.ok()) {
      const base::CancelToken& inbound_stop = adapter_out ? adapter_stop : token;
      tasks.spawn(executor, inbound_dispatch_task(inbound_stop, std::move(inbound_rx), r.node, std::move(adapter_out)));
      tasks.spawn(executor, net_send_task(std::move(outbound_rx), node.meshsock));
      tasks.spawn(executor, derp_client_task(r.server, r.keys.node, args.insecure, r.node, token, timing, tasks));
      tasks.spawn(executor, clock_task(node.router, node.meshsock, token, timing));

      auto [lists_tx, lists_rx] = base::channel<Endpoints>(1);
      endpoint_lists.emplace(std::move(lists_rx));
      auto choosing = choose_stun_server(r.stored, r.server.host);
      std::optional<base::SocketAddress> stun = co_await std::move(choosing);
      tasks.spawn(executor, endpoint_discovery_task(stun, std::move(lists_tx), node.meshsock, token, timing));

      if (receiver) {
        print(out, fmt::format("Filedrop：收檔中，存在 {}（`pemvo-agent vpn file get <資料夾>` 取出；"
                               "只收同一個使用者自己的裝置傳來的）\n",
                               receiver->folder().string()));
        // The acceptor ends when the stack closes its channel.
        PeerApiCallerLookup lookup = [view = node.view](const base::IpAddress& source) {
          const auto map = view->network_map();
          return resolve_peerapi_caller(map.get(), source);
        };
        PeerApiSpawn spawn_conn = [tasks, executor](base::Task<void> serving) mutable {
          tasks.spawn(executor, std::move(serving));
        };
        tasks.spawn(executor, peerapi_accept_task(std::move(*peerapi_conns), std::move(lookup), receiver,
                                                  timing.filedrop, std::move(spawn_conn)));
        peerapi_conns.reset();
      }

      if (args.socks5) {
        auto binding = socks5_bind(*args.socks5);
        auto listener = co_await std::move(binding);
        if (!listener.ok()) {
          result = std::move(listener).error();
        } else {
          print(out, socks5_start_line(*args.socks5));
          tasks.spawn(executor, socks5_listen_task(std::move(*listener), node_socks_router(node.view), token));
        }
      }
    }
    if (result.ok()) {
      if (args.allow_incoming) {
        print(out,
              "允許連進來：別的節點連這台 VPN 位址的埠 → 轉到本機 127.0.0.1 同一個埠（存取政策仍然有效）\n");
      }
      print(out, fmt::format("（`pemvo-agent vpn ping <名稱>` 可以測試連線。{}Ctrl-C 結束）\n",
                             r.tun ? "虛擬網卡已啟用，其他程式可直接連 VPN IP。" : "免網卡模式：其他程式可經 --socks5 代理。"));
      if (on_ready) on_ready(r.node);

      // The network-map loop.
      int backoff = 1;
      std::optional<base::Receiver<MapMessage>> messages;
      auto start_reader = [&](control::MapStream stream) {
        auto [tx, rx] = base::channel<MapMessage>(1);
        messages.emplace(std::move(rx));
        tasks.spawn(executor, map_reader(std::move(stream), std::move(tx), token));
      };
      start_reader(std::move(login.stream));
      bool streaming = true;
      while (!token.is_cancelled()) {
        if (streaming) {
          auto next_message = messages->receive();
          auto next_list = endpoint_lists->receive();
          auto cancelled = base::wait_cancelled(token);
          auto raced = co_await base::select(std::move(next_message), std::move(next_list), std::move(cancelled));
          if (raced.index() == 2) break;
          if (raced.index() == 1) {
            auto& list = std::get<1>(raced);
            if (!list) continue;  // discovery ended: only at shutdown
            r.kept.endpoints = *list;
            tasks.spawn(executor, endpoint_report_task(r.client, endpoint_report(r.kept, *list)));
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
            print(out, "— 更新 —\n");
            result = apply_stored_map(r, out);
            if (!result.ok()) break;
            continue;
          }
          PEMVO_WARN("pemvo_agent::vpn", "控制連線斷了，重連中（資料面照常）", {"error", reason});
          messages.reset();
          streaming = false;
        }
        // Reconnecting.
        if (co_await cancelled_within(timing.backoff_unit * backoff, token)) break;
        backoff = std::min(backoff * 2, timing.map_backoff_cap);
        control::MapPollRequest kept = r.kept;
        kept.hostinfo = build_hostinfo(args.hostname, peerapi_port(args, r.keys));
        auto attempt = control_login(r.server, r.keys, args, kept, LoginKind::reconnect, out, token, timing);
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
        print(out, "— 重新連上控制伺服器 —\n");
        result = apply_stored_map(r, out);
        if (!result.ok()) break;
      }
      messages.reset();
    }
    // Release, in order: endpoint lists, the node's shared record, the
    // adapter with its routes, the map and connection, the keys; then the
    // token stops every task.
    endpoint_lists.reset();
    r.node.reset();
    r.tun.reset();
    r.keys.wipe();
    token.cancel();
    adapter_stop.cancel();
  }
  co_await tasks.join();
  receiver.reset();
  co_return result;
}

}  // namespace

base::Task<base::Status> run_vpn_node(NodeConfig args, base::CancelToken token, std::ostream& out, VpnTiming timing,
                                      NodeReady on_ready) {
  // Start-up and the map loop select between waits, so they keep to one
  // strand even when several threads run the io_context.
  auto executor = co_await asio::this_coro::executor;
  auto node = run_node(std::move(executor), std::move(args), std::move(token), out, std::move(timing),
                       std::move(on_ready));
  co_return co_await base::on_own_strand(std::move(node));
}

}  // namespace pemvo::vpn_node
