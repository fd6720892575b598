#include "tunnel/orders.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <optional>

#include "base/log.h"
#include "log_targets.h"
#include "net/tls_stream.h"
#include "platform/datagram.h"
#include "platform/tcp_connect.h"
#include "rd_core/frame.h"
#include "rd_relay/tcp.h"
#include "rd_rules/messages.h"
#include "tunnel/ingress.h"
#include "tunnel/origin.h"

#include "serve_executor.h"
#include "use_tuple.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using base::Error;
using base::Result;
using base::Status;
using base::Task;

namespace {

// The largest UDP payload over IPv4; also our receive buffer.
constexpr size_t kMaxDatagram = 65507;

Error from_asio(const boost::system::error_code& ec) {
  return Error(ec.message(), std::error_code(ec));
}

bool timed_out(const Error& e) { return e.code() == std::errc::timed_out; }

}  // namespace

base::Result<HostPort> split_host_port(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("invalid socket address", std::make_error_code(std::errc::invalid_argument));
  }
  const std::string_view port_text = text.substr(colon + 1);
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return Error("invalid port value", std::make_error_code(std::errc::invalid_argument));
  }
  return HostPort{std::string(text.substr(0, colon)), port};
}

std::vector<uint8_t> relay_announcement(std::string_view uuid, std::string_view key) {
  // The payload is bounded by a control line (64 KiB), far below the frame
  // codec's limit.
  auto frame = rd_core::encode_frame(rd_rules::encode_request_relay(uuid, key));
  return std::move(frame).value();
}

namespace {

// Where an order's sockets are made: on its worker when it has one, so that
// once announced they are there already and need no move; else where the
// order runs.
asio::any_io_executor socket_home(const OrderContext& ctx, const asio::any_io_executor& here) {
  return ctx.worker ? ctx.worker : here;
}

// Opens the relay data connection on `home` and writes the announcement;
// nothing is read back.
Task<Result<tcp::socket>> connect_relay_data(const asio::any_io_executor& home, const std::string& uuid,
                                             const RelayEndpoint& relay, TunnelTiming::Duration limit) {
  auto socket = co_await net::tcp_connect(home, relay.host, relay.port, limit);
  if (!socket.ok()) {
    if (timed_out(socket.error())) {
      co_return Error(fmt::format("連 relay {}:{} 逾時", relay.host, relay.port),
                      socket.error().code());
    }
    co_return std::move(socket).error();
  }
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return from_asio(ec);
  const std::vector<uint8_t> frame = relay_announcement(uuid, relay.key);
  // A new connection takes the frame at once: written straight away, it
  // costs no trip through the event loop; what does not fit goes the usual
  // way.
  PEMVO_CO_TRY(size_t sent, platform::send_now(socket->native_handle(), frame));
  if (sent < frame.size()) {
    auto [wec, n] = co_await asio::async_write(*socket, asio::buffer(frame.data() + sent, frame.size() - sent),
                                               use_tuple);
    if (wec) co_return from_asio(wec);
  }
  co_return std::move(*socket);
}

Task<Result<tcp::socket>> connect_relay_data(const std::string& uuid, const OrderContext& ctx) {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const asio::any_io_executor home = socket_home(ctx, here);
  co_return co_await connect_relay_data(home, uuid, *ctx.relay, ctx.timing.relay_connect);
}

// Awaits `rest` on the order's worker, one task at a time there, or here
// when the order has none or already runs on its io_context.
template <class T>
Task<T> on_worker(const OrderContext& ctx, Task<T> rest) {
  if (!ctx.worker || io_home(ctx.worker) == io_home(co_await asio::this_coro::executor)) {
    co_return co_await std::move(rest);
  }
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  Task<T> elsewhere = await_on(ctx.worker, std::move(rest));
  co_return co_await std::move(elsewhere);
}

// ---- TCP ----------------------------------------------------------------------

// A TCP order's two connections, once the relay one is announced.
struct TcpConnections {
  tcp::socket local;
  tcp::socket relay;
};

// Connects the local service, then the relay, and announces: all here, on
// sockets of the order's worker.
Task<Result<TcpConnections>> announce_tcp(const Open& order, const OrderContext& ctx) {
  PEMVO_CO_TRY(HostPort target, split_host_port(order.local));
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  const asio::any_io_executor home = socket_home(ctx, here);
  // The local service first: one that is down costs no relay connection.
  auto local = co_await net::tcp_connect(home, std::move(target.host), target.port, ctx.timing.local_connect);
  if (!local.ok()) {
    if (timed_out(local.error())) {
      co_return Error(fmt::format("連 {} 逾時", order.local), local.error().code());
    }
    co_return std::move(local).error();
  }
  boost::system::error_code ec;
  local->set_option(tcp::no_delay(true), ec);
  if (ec) co_return from_asio(ec);
  PEMVO_CO_TRY(tcp::socket relay,
               co_await connect_relay_data(home, order.uuid, *ctx.relay, ctx.timing.relay_connect));
  co_return TcpConnections{std::move(*local), std::move(relay)};
}

// Tells how an order ended when it failed: at DEBUG and as `open_failed`
// (dropped without notice once the session's queue is closed).
Task<void> report_failure(const Open& order, OrderContext& ctx, const Error& error) {
  const std::string reason = error.message();
  PEMVO_DEBUG(kClientLog, "資料連線結束", {"uuid", order.uuid}, {"proxy", order.proxy},
              {"visitor", order.visitor}, {"error", reason});
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  AgentMsg failure = OpenFailed{order.uuid, reason};
  co_await ctx.outbound.send(std::move(failure));
}

// An announced TCP order from then on. Nothing is built for its pipe until
// either connection has something to give (bytes, its end or an error),
// and then on the worker, which also tells how the order ended: once the
// announcement is written, the thread that set the order up has nothing
// more to do for it, and an order whose connections stay silent holds no
// pipe.
struct TcpPipe {
  TcpPipe(Open o, OrderContext context, TcpConnections connections,
          asio::any_completion_handler<void()> handler)
      : order(std::move(o)), ctx(std::move(context)), c(std::move(connections)), ended(std::move(handler)) {}
  Open order;
  OrderContext ctx;
  TcpConnections c;
  static constexpr int kWaiting = 1;   // both waits are in place
  static constexpr int kReadable = 2;  // a connection has something
  std::atomic<int> steps{0};
  // Told once the order has ended and that is told, when someone waits.
  asio::any_completion_handler<void()> ended;
};

Task<void> run_pipe(std::shared_ptr<TcpPipe> pipe) {
  rd_relay::PipeCounters counters;
  Result<rd_relay::PipeTotals> totals = co_await rd_relay::relay_pipe_tcp(pipe->c.local, pipe->c.relay, &counters);
  if (totals.ok()) {
    PEMVO_DEBUG(kClientLog, "連線結束", {"uuid", pipe->order.uuid}, {"proxy", pipe->order.proxy},
                {"to_server", totals->from_first}, {"to_local", totals->from_second});
  } else {
    co_await report_failure(pipe->order, pipe->ctx, totals.error());
  }
  if (!pipe->ended) co_return;
  auto ended = std::move(pipe->ended);
  const auto waiting = asio::get_associated_executor(ended);
  asio::dispatch(waiting, std::move(ended));
}

// Runs the pipe of an announced order on its worker (else where the order
// was set up) once either connection has something for it.
void start_pipe_when_ready(std::shared_ptr<TcpPipe> pipe, asio::any_io_executor set_up_on) {
  asio::any_io_executor runs_on = pipe->ctx.worker ? one_at_a_time(pipe->ctx.worker) : std::move(set_up_on);
  // Whichever comes last starts the pipe, once: a connection found readable,
  // or both waits in place here (the first may complete on the worker while
  // the second is still being set up).
  const auto start = [pipe, runs_on] {
    // The other connection's wait goes: the pipe waits for each on its own.
    boost::system::error_code ignored;
    pipe->c.local.cancel(ignored);
    pipe->c.relay.cancel(ignored);
    asio::co_spawn(runs_on, run_pipe(pipe), asio::detached);
  };
  const auto on_ready = [pipe, start](const boost::system::error_code&) {
    const int before = pipe->steps.fetch_or(TcpPipe::kReadable);
    if ((before & TcpPipe::kWaiting) && !(before & TcpPipe::kReadable)) start();
  };
  pipe->c.local.async_wait(tcp::socket::wait_read, asio::bind_executor(runs_on, on_ready));
  pipe->c.relay.async_wait(tcp::socket::wait_read, asio::bind_executor(runs_on, on_ready));
  if (pipe->steps.fetch_or(TcpPipe::kWaiting) & TcpPipe::kReadable) start();
}

// A TCP order's announcement; a failure is told here and gives nothing.
Task<std::optional<TcpConnections>> announce_or_report(const Open& order, OrderContext& ctx) {
  Result<TcpConnections> announced = co_await announce_tcp(order, ctx);
  if (announced.ok()) co_return std::move(*announced);
  co_await report_failure(order, ctx, announced.error());
  co_return std::nullopt;
}

// A TCP order up to its announcement, for a caller that does not wait for
// its end: nothing of it stays here after that.
Task<void> hand_over_tcp(Open order, OrderContext ctx) {
  std::optional<TcpConnections> announced = co_await announce_or_report(order, ctx);
  if (!announced) co_return;
  asio::any_io_executor here = co_await asio::this_coro::executor;
  start_pipe_when_ready(std::make_shared<TcpPipe>(std::move(order), std::move(ctx), std::move(*announced),
                                                  asio::any_completion_handler<void()>()),
                        std::move(here));
}

// The same, completing once the order has ended.
Task<void> run_tcp(Open order, OrderContext ctx) {
  std::optional<TcpConnections> announced = co_await announce_or_report(order, ctx);
  if (!announced) co_return;
  asio::any_io_executor here = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        start_pipe_when_ready(
            std::make_shared<TcpPipe>(std::move(order), std::move(ctx), std::move(*announced), std::move(handler)),
            std::move(here));
      },
      asio::use_awaitable);
}

// ---- UDP ----------------------------------------------------------------------

// A literal socket address as it is, else the first address the system
// resolver gives for the host.
Task<Result<udp::endpoint>> resolve_udp_target(const std::string& local) {
  PEMVO_CO_TRY(HostPort target, split_host_port(local));
  const std::string_view host = net::without_brackets(target.host);
  boost::system::error_code parse_error;
  const auto address = asio::ip::make_address(std::string(host), parse_error);
  if (!parse_error) co_return udp::endpoint(address, target.port);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(
      std::string(host), std::to_string(target.port), udp::resolver::numeric_service, use_tuple);
  if (ec) co_return from_asio(ec);
  if (results.empty()) co_return Error("解析不了 " + local);
  co_return results.begin()->endpoint();
}

// Relay to target: 2-byte big-endian length, then that many bytes, sent as
// one datagram whose fate is not looked at.
Task<Status> relay_to_target(tcp::socket& relay, udp::socket& socket) {
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t head[2];
    auto [ec, n] = co_await asio::async_read(relay, asio::buffer(head), use_tuple);
    if (ec == asio::error::eof) co_return Status{};  // the relay closed between frames
    if (ec) co_return from_asio(ec);
    payload.resize((size_t{head[0]} << 8) | head[1]);
    if (!payload.empty()) {
      auto [pec, m] = co_await asio::async_read(relay, asio::buffer(payload), use_tuple);
      if (pec == asio::error::eof) co_return Error("early eof");
      if (pec) co_return from_asio(pec);
    }
    auto [sec, sent] = co_await socket.async_send(asio::buffer(payload), use_tuple);
    if (sec == asio::error::operation_aborted) co_return from_asio(sec);
  }
}

// Target to relay: every datagram that fits goes out as one frame in one
// write. Receive errors (refused or unreachable notices) are skipped; a
// datagram too long for the buffer is dropped, never passed on cut.
Task<Status> target_to_relay(udp::socket& socket, tcp::socket& relay) {
  std::vector<uint8_t> frame(2 + kMaxDatagram);
  const std::span<uint8_t> room = std::span<uint8_t>(frame).subspan(2);
  for (;;) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) co_return from_asio(ec);
    for (;;) {
      Result<size_t> got = platform::receive_datagram(socket.native_handle(), room);
      if (!got.ok()) {
        if (got.error().code() == std::errc::operation_would_block) break;
        continue;
      }
      if (*got > room.size()) continue;
      frame[0] = static_cast<uint8_t>(*got >> 8);
      frame[1] = static_cast<uint8_t>(*got & 0xFF);
      auto [wec, n] = co_await asio::async_write(relay, asio::buffer(frame.data(), 2 + *got), use_tuple);
      if (wec) co_return from_asio(wec);
    }
  }
}

Task<Status> forward_udp(const Open& order, tcp::socket& relay) {
  PEMVO_CO_TRY(udp::endpoint target, co_await resolve_udp_target(order.local));
  udp::socket socket(co_await asio::this_coro::executor);
  const udp protocol = target.address().is_v4() ? udp::v4() : udp::v6();
  boost::system::error_code ec;
  socket.open(protocol, ec);
  if (!ec) socket.bind(udp::endpoint(protocol, 0), ec);
  if (!ec) socket.connect(target, ec);
  if (ec) co_return from_asio(ec);
  // Either direction ending ends the forwarding; the other is cancelled.
  auto ended = co_await base::select(relay_to_target(relay, socket), target_to_relay(socket, relay));
  co_return std::visit([](Status& s) { return std::move(s); }, ended);
}

Task<Status> serve_udp(const Open& order, const OrderContext& ctx) {
  PEMVO_CO_TRY(tcp::socket relay, co_await connect_relay_data(order.uuid, ctx));
  co_return co_await on_worker(ctx, forward_udp(order, relay));
}

// Orders of every mode but TCP's.
Task<Status> serve_order(const Open& order, const OrderContext& ctx) {
  if (order.mode == "udp") co_return co_await serve_udp(order, ctx);
  if (order.mode == "h1") {
    PEMVO_CO_TRY(tcp::socket relay, co_await connect_relay_data(order.uuid, ctx));
    IngressContext ingress{ctx.tables, ctx.timing, {}};
    Attribution fixed{order.route, normalise_visitor(order.visitor)};
    // Served where the relay socket is (serve_on_own_executor).
    co_return co_await serve_h1(std::move(relay), std::move(ingress), std::move(fixed));
  }
  if (order.mode == "h2") {
    PEMVO_CO_TRY(tcp::socket relay, co_await connect_relay_data(order.uuid, ctx));
    IngressContext ingress{ctx.tables, ctx.timing, ctx.helper};
    co_return co_await serve_h2(std::move(relay), std::move(ingress));
  }
  co_return Error("不認得的資料面模式 " + order.mode + "（agent 要更新）");
}

}  // namespace

Task<void> run_open_order(Open order, OrderContext ctx) {
  if (order.mode.empty()) {
    co_await run_tcp(std::move(order), std::move(ctx));
    co_return;
  }
  Status result = co_await serve_order(order, ctx);
  if (!result.ok()) co_await report_failure(order, ctx, result.error());
}

void start_open_order(const asio::any_io_executor& executor, Open order, OrderContext ctx) {
  if (order.mode.empty()) {
    asio::co_spawn(executor, hand_over_tcp(std::move(order), std::move(ctx)), asio::detached);
  } else {
    asio::co_spawn(executor, run_open_order(std::move(order), std::move(ctx)), asio::detached);
  }
}

}  // namespace pemvo::tunnel
