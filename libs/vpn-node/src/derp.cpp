/*
 * Keeps the node linked to its DERP relay and feeds datagrams into and out of the mesh socket. The
 * client task dials, upgrades the HTTP connection, exchanges keys and hands the stream to a reader
 * and a writer task; it then passes relayed datagrams to the MeshSock until the link ends, and
 * dials again after a growing wait. Two further loops run beside it: one drains the router's
 * outbound queue in batches, the other drives the router's timers and the MeshSock heartbeat.
 */
#include "vpn_node/derp.h"

#include <algorithm>
#include <span>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/cancel_async.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/unicode.h"
#include "control/channel.h"
#include "derp/key_exchange.h"
#include "meshsock/derp_tasks.h"
#include "platform/datagram.h"

namespace pemvo::vpn_node {

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Runs `op` under a time limit and folds both outcomes into one Result: running out of time
// becomes an error with `timeout_text` and the code timed_out, while an error of `op` itself
// passes through unchanged.
template <typename T>
base::Task<base::Result<T>> limited(std::chrono::milliseconds limit, base::Task<base::Result<T>> op,
                                    std::string timeout_text) {
  auto r = co_await base::with_timeout(limit, std::move(op));
  if (!r) co_return base::Error(std::move(timeout_text), std::make_error_code(std::errc::timed_out));
  co_return std::move(*r);
}

// Holds the stream by reference only, so the caller must keep it alive until this ends; the
// request is taken by value and lives in the coroutine's own frame while it is written.
base::Task<base::Result<Bytes>> upgrade(ts2021::ByteStream& stream, std::string request) {
  PEMVO_CO_CHECK(co_await ts2021::write_all(
      stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  co_return co_await control::read_http_head(stream);
}

base::Task<base::Result<ts2021::Key32>> key_exchange(ts2021::ByteStream& stream, ts2021::Key32 node_private) {
  co_return co_await derp::derp_key_exchange(stream, node_private, base::OsRandom::instance());
}

// Closes the stream on the strand its reader and writer run on.
void close_on(const asio::any_io_executor& strand, std::shared_ptr<ts2021::ByteStream> stream) {
  // Posting, rather than closing right here, keeps close() from overlapping a step of the reader
  // or writer; the captured pointer keeps the stream alive until the strand gets to it.
  asio::post(strand, [stream = std::move(stream)] { stream->close(); });
}

std::string seconds_text(int units) { return std::to_string(units); }

}  // namespace

std::string derp_upgrade_request(const control::ControlServer& server) {
  return fmt::format("GET /derp HTTP/1.1\r\nHost: {}\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n",
                     control::control_authority(server));
}

// Each step needs the one before it: open the stream, upgrade it, then exchange keys on the
// upgraded stream. The two later steps have time limits of their own, and when either fails the
// stream is closed before the error is returned, so a caller gets a ready stream or none.
base::Task<base::Result<std::shared_ptr<ts2021::ByteStream>>> derp_connect(control::ControlServer server,
                                                                          ts2021::Key32 node_private, bool insecure,
                                                                          VpnTiming timing) {
  const std::vector<std::string> no_alpn;
  PEMVO_CO_TRY(auto opened, co_await control::open_control_stream(server, insecure, no_alpn, timing.control));
  std::shared_ptr<ts2021::ByteStream> stream(std::move(opened));
  const std::string request = derp_upgrade_request(server);
  auto upgrading = upgrade(*stream, request);
  auto head = co_await limited(timing.derp_upgrade, std::move(upgrading), "DERP 升級逾時");
  if (!head.ok()) {
    stream->close();
    co_return std::move(head).error();
  }
  // The head is whatever bytes the server sent, so it is made valid UTF-8 before its first line
  // goes into the error text.
  const std::string head_text = base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(head->data()), head->size()));
  if (!head_text.starts_with("HTTP/1.1 101")) {
    stream->close();
    co_return base::Error(fmt::format("DERP 沒有升級：{}", control::first_line(head_text)));
  }
  // Only the success of the exchange counts here; the key it returns is not kept.
  auto exchanging = key_exchange(*stream, node_private);
  auto exchanged = co_await limited(timing.derp_key_exchange, std::move(exchanging), "DERP 金鑰交換逾時");
  if (!exchanged.ok()) {
    stream->close();
    co_return std::move(exchanged).error();
  }
  co_return stream;
}

// Runs until `token` is cancelled; a failed dial or a lost link only leads to another attempt.
// `tasks` receives a reader and a writer per connection, so joining the group also waits for
// those.
base::Task<void> derp_client_task(control::ControlServer server, ts2021::Key32 node_private, bool insecure,
                                  std::shared_ptr<NodeState> node, base::CancelToken token, VpnTiming timing,
                                  TaskGroup tasks) {
  const auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<meshsock::MeshSock> ms = node->meshsock;
  int backoff = 1;
  while (!token.is_cancelled()) {
    auto attempt = derp_connect(server, node_private, insecure, timing);
    auto connected = co_await std::move(attempt);
    if (!connected.ok()) {
      PEMVO_WARN("pemvo_agent::vpn", fmt::format("連不上 DERP 中繼，{} 秒後重試", seconds_text(backoff)),
                 {"error", connected.error()});
    } else {
      std::shared_ptr<ts2021::ByteStream> stream = std::move(*connected);
      // The bounded queues tie the tasks together: send carries datagrams from the MeshSock to the
      // writer, recv from the reader to the loop below, and pong ping payloads from reader to
      // writer.
      auto [send_tx, send_rx] = base::channel<meshsock::RelayItem>(meshsock::kRelayQueueCapacity);
      auto [recv_tx, recv_rx] = base::channel<meshsock::RelayItem>(meshsock::kReceiveQueueCapacity);
      auto [pong_tx, pong_rx] = base::channel<meshsock::PingPayload>(meshsock::kPongQueueCapacity);
      // Reader and writer share the stream, so they share one strand.
      const asio::any_io_executor conn_strand = asio::make_strand(executor);
      tasks.spawn_on(conn_strand, meshsock::derp_writer_task(stream, std::move(send_rx), std::move(pong_rx)));
      tasks.spawn_on(conn_strand, meshsock::derp_reader_task(stream, std::move(recv_tx), std::move(pong_tx)));

      backoff = 1;
      node->view->derp_flag() = true;
      PEMVO_INFO("pemvo_agent::vpn", "資料面：已連上 DERP 中繼");
      meshsock::meshsock_set_derp(*ms, std::move(send_tx));
      for (;;) {
        // Two layers of optional: an empty outer one means the token was cancelled, an empty inner
        // one that the receive queue ended, which is reported as a lost link.
        auto next = co_await receive_unless_cancelled(recv_rx, token);
        if (!next) break;
        auto& item = *next;
        if (!item) {
          PEMVO_WARN("pemvo_wg::meshsock", "DERP 連線斷了");
          break;
        }
        meshsock::handle_derp_packet(*ms, item->node_key, item->datagram, base::SystemClock::instance().steady_now());
      }
      meshsock::meshsock_set_derp(*ms, std::nullopt);  // closes the send queue: the writer ends
      node->view->derp_flag() = false;
      close_on(conn_strand, std::move(stream));  // the reader ends at its next read
    }
    if (co_await cancelled_within(timing.backoff_unit * backoff, token)) break;
    // Doubles up to the cap: with a cap of 8 the waits are 1, 2, 4, 8, 8 units. A successful
    // connection resets this to 1, so the first redial after a lost link waits one unit.
    backoff = std::min(backoff * 2, timing.derp_backoff_cap);
  }
}

base::Task<void> net_send_task(base::Receiver<wg::OutboundItem> outbound, std::weak_ptr<meshsock::MeshSock> meshsock) {
  // What waits behind the first datagram goes with it, one system call per
  // batch; the vector keeps its room between batches.
  std::vector<wg::OutboundItem> batch;
  batch.reserve(platform::kSendBatch);
  for (;;) {
    auto item = co_await outbound.receive();
    if (!item) co_return;
    // Locked anew for each batch and released before the next wait, so this task does not keep the
    // MeshSock alive while idle. Once it is gone the task ends, and the item just taken is
    // dropped.
    const std::shared_ptr<meshsock::MeshSock> ms = meshsock.lock();
    if (!ms) co_return;
    batch.push_back(std::move(*item));
    while (batch.size() < platform::kSendBatch) {
      auto more = outbound.try_receive();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    meshsock::send_batch_to_peers(*ms, batch, base::SystemClock::instance().steady_now());
    batch.clear();
  }
}

base::Task<void> clock_task(std::shared_ptr<wg::WgRouter> router, std::shared_ptr<meshsock::MeshSock> meshsock,
                            base::CancelToken token, VpnTiming timing) {
  const base::Clock& clock = base::SystemClock::instance();
  auto last_heartbeat = clock.steady_now();
  wg::router_tick_timers(*router);
  meshsock::meshsock_heartbeat(*meshsock, last_heartbeat);
  while (!co_await cancelled_within(timing.engine_tick, token)) {
    wg::router_tick_timers(*router);
    const auto now = clock.steady_now();
    // Checked on ticks only, so a heartbeat falls on the first tick at or after its due time: with
    // a 100 ms tick and a 250 ms heartbeat it goes out on the third tick.
    if (now - last_heartbeat >= timing.heartbeat) {
      last_heartbeat = now;
      meshsock::meshsock_heartbeat(*meshsock, now);
    }
  }
}

}  // namespace pemvo::vpn_node
