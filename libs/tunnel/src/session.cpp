#include "tunnel/session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <future>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/clock.h"
#include "base/log.h"
#include "log_targets.h"
#include "net/tls_stream.h"
#include "tunnel/allow_list.h"
#include "tunnel/ingress_rewrite.h"
#include "tunnel/line_reader.h"
#include "tunnel/messages.h"
#include "tunnel/orders.h"

#include "serve_executor.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Status;
using base::Task;
using Duration = TunnelTiming::Duration;

namespace {

constexpr size_t kOutboundSlots = 64;

Error deadline_elapsed() {
  return Error("deadline has elapsed", std::make_error_code(std::errc::timed_out));
}

// The TLS stream as the line reader sees it. A peer that closes without
// close_notify has still ended the stream. Once the message loop runs, its
// reads are cancelled through the loop's own signal rather than the
// coroutine's, so that waiting for a line costs no select.
class TlsByteStream final : public rd_core::ByteStream {
 public:
  explicit TlsByteStream(net::TlsStream& s) : s_(s) {}
  void cancel_reads_by(asio::cancellation_signal& signal) { read_cancel_ = &signal; }
  // Back to the reading coroutine's own cancellation.
  void cancel_reads_with_coroutine() { read_cancel_ = nullptr; }
  rd_core::Awaitable<size_t> read_some(std::span<uint8_t> buf, std::error_code& ec) override {
    boost::system::error_code bec;
    const auto into = asio::buffer(buf.data(), buf.size());
    const size_t n =
        read_cancel_ ? co_await s_.async_read_some(
                           into, asio::bind_cancellation_slot(read_cancel_->slot(),
                                                              asio::redirect_error(asio::use_awaitable, bec)))
                     : co_await s_.async_read_some(into, asio::redirect_error(asio::use_awaitable, bec));
    if (bec == asio::error::eof || bec == asio::ssl::error::stream_truncated) {
      ec.clear();
      co_return 0;
    }
    ec = bec;
    co_return n;
  }
  rd_core::Awaitable<size_t> write_some(std::span<const uint8_t> buf, std::error_code& ec) override {
    boost::system::error_code bec;
    const size_t n = co_await s_.async_write_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::redirect_error(asio::use_awaitable, bec));
    ec = bec;
    co_return n;
  }

 private:
  net::TlsStream& s_;
  asio::cancellation_signal* read_cancel_ = nullptr;
};

// One write of some bytes. A TLS write stuck on a full socket cannot be
// cancelled reliably (and it holds up the stream's reads too), so a write
// that moves no byte within `stall` shuts the connection down instead:
// the write then fails and the reads see the end of the stream.
Task<Result<size_t>> write_some(net::TlsStream& tls, std::span<const uint8_t> bytes,
                                Duration stall) {
  struct Watch {
    bool done = false;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(co_await asio::this_coro::executor, stall);
  auto* socket = &tls.next_layer();
  // Runs on the session's strand: it sees `done` set as soon as the write
  // has completed, and touches the socket only while the write is pending.
  timer.async_wait([watch, socket](boost::system::error_code ec) {
    if (ec || watch->done) return;
    watch->fired = true;
    boost::system::error_code ignored;
    socket->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
  boost::system::error_code ec;
  const size_t n = co_await tls.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  watch->done = true;
  timer.cancel();
  if (watch->fired) co_return deadline_elapsed();
  if (ec) co_return Error(ec.message(), std::error_code(ec));
  if (n == 0) co_return Error("write zero", std::make_error_code(std::errc::io_error));
  co_return n;
}

// One message, one line, written whole.
Task<Status> write_agent_line(net::TlsStream& tls, const AgentMsg& msg, Duration stall) {
  std::string line;
  write_agent_msg(msg, line);
  line.push_back('\n');
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  size_t pos = 0;
  while (pos < line.size()) {
    PEMVO_CO_TRY(size_t n, co_await write_some(tls, std::span<const uint8_t>(bytes + pos, line.size() - pos),
                                               stall));
    pos += n;
  }
  co_return Status{};
}

// The only writer of the connection once the session runs. When it ends,
// its receiver goes with it, so every send on the queue reports closed.
Task<void> control_writer(net::TlsStream& tls, base::Receiver<AgentMsg> queue,
                          base::CancelToken token, Duration stall,
                          base::OneshotSender<bool> finished) {
  {
    base::Receiver<AgentMsg> rx = std::move(queue);
    for (;;) {
      auto next = co_await base::select(base::wait_cancelled(token), rx.receive());
      if (next.index() == 0) break;
      auto& got = std::get<1>(next);
      if (!got) break;
      if (!(co_await write_agent_line(tls, *got, stall)).ok()) break;
    }
  }
  finished.send(true);
}

int64_t unix_seconds_now() {
  return std::max<int64_t>(0, base::SystemClock::instance().unix_seconds());
}

struct Connected {
  std::unique_ptr<net::TlsStream> tls;
  std::unique_ptr<TlsByteStream> stream;
  std::unique_ptr<LineReader> reader;
  HelloOk hello;
};

// Connect, TLS, hello and the first message.
Task<Result<Connected>> set_up(const SessionConfig& config, const std::string& host,
                               const std::string& connector, const TunnelTiming& timing) {
  PEMVO_CO_TRY(HostPort server, split_host_port(config.server));
  auto socket = co_await net::tcp_connect(server.host, server.port, timing.connect);
  if (!socket.ok()) {
    if (socket.error().code() == std::errc::timed_out) co_return deadline_elapsed();
    co_return std::move(socket).error();
  }
  boost::system::error_code ec;
  socket->set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return Error(ec.message(), std::error_code(ec));
  PEMVO_CO_TRY(net::ServerName name,
               net::ServerName::parse(config.sni.empty() ? host : config.sni));
  PEMVO_CO_TRY(auto tls_config, net::tls_client_config(config.insecure, {std::string(kAlpn)}));
  PEMVO_CO_TRY(net::TlsStream tls,
               co_await net::tls_handshake(std::move(*socket), *tls_config, name, timing.tls_handshake));
  if (net::selected_alpn(tls) != kAlpn) {
    co_return Error("伺服器不接受 pemvo-ctl/1（443 是不是 pemvo？）");
  }

  Connected c;
  c.tls = std::make_unique<net::TlsStream>(std::move(tls));
  c.stream = std::make_unique<TlsByteStream>(*c.tls);
  c.reader = std::make_unique<LineReader>(*c.stream);

  Hello hello{.version = 1,
              .token = config.token,
              .name = config.name,
              .agent_version = std::string(kAgentVersion),
              .connector = connector,
              .caps = {}};
  if (config.auto_update) hello.caps.push_back("update");
  const AgentMsg hello_msg = std::move(hello);
  PEMVO_CO_CHECK(co_await write_agent_line(*c.tls, hello_msg, timing.hello_write));

  auto first = co_await base::with_timeout(timing.first_message, c.reader->next_line());
  if (!first) co_return deadline_elapsed();
  PEMVO_CO_TRY(std::optional<std::string_view> line, std::move(*first));
  std::optional<ServerMsg> msg;
  if (line) {
    PEMVO_CO_TRY(ServerMsg parsed, parse_server_msg(*line));
    msg = std::move(parsed);
  }
  if (msg && std::holds_alternative<HelloOk>(*msg)) {
    c.hello = std::get<HelloOk>(std::move(*msg));
    co_return std::move(c);
  }
  if (msg && std::holds_alternative<Reject>(*msg)) {
    co_return Error("伺服器拒絕：" + std::get<Reject>(*msg).reason);
  }
  co_return Error("預期 hello_ok，收到 " + debug_text(msg));
}

struct Running {
  const SessionConfig& config;
  OrderExecutors orders_executors;
  size_t next_executor = 0;  // of orders_executors, for the next order
  // Where orders are set up, one at a time: the session's own io_context.
  asio::any_io_executor order_set_up;
  TunnelTiming timing;
  base::CancelToken token;
  base::Sender<AgentMsg> outbound;
  LineReader& reader;
  TlsByteStream& stream;
  OrderContext orders;
};

void log_publish_results(const HelloOk& hello) {
  for (const ProxyResult& r : hello.results) {
    if (r.ok) {
      PEMVO_INFO(kClientLog, "已發布", {"proxy", r.name}, {"public", r.public_address.value_or("")});
    } else {
      PEMVO_ERROR(kClientLog, "發布被拒", {"proxy", r.name}, {"error", r.error.value_or("")});
    }
  }
}

Task<void> handle_open(Running& s, Open order) {
  const bool checked = order.mode.empty() || order.mode == "udp";
  if (checked && !target_allowed(s.config.allow_targets, order.local)) {
    PEMVO_WARN(kClientLog, "伺服器要求連的目標不在本機允許清單（allow_targets），拒絕",
               {"target", order.local});
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    AgentMsg refusal = OpenFailed{order.uuid, order.local + " 不在 agent 的允許清單"};
    co_await s.outbound.send(std::move(refusal));
    co_return;
  }
  // Set up on the session's own io_context, the first, up to the relay
  // announcement: handed to another thread first, an order would wait for
  // that thread's wake-up before its first step. It goes on in turn on each.
  OrderContext ctx = s.orders;
  const size_t n = s.orders_executors.size();
  const size_t at = s.next_executor++ % n;
  ctx.worker = s.orders_executors[at];
  if (n > 1) ctx.helper = s.orders_executors[(at + 1) % n];
  start_open_order(s.order_set_up, std::move(order), std::move(ctx));
}

// What wakes the message loop while it waits for a line: the ticker's due
// time or the session's cancellation cuts the read short. Shared with the
// timer's and the token's callbacks, which may run after the loop is gone.
struct LoopWake {
  asio::cancellation_signal read_cancel;
  bool cancelled = false;  // the token's cancellation has reached the strand
  bool over = false;       // the loop has ended: wake nothing
  void interrupt() {
    if (!over) read_cancel.emit(asio::cancellation_type::terminal);
  }
};

// The message loop. Success: cancelled, end of stream, or the queue closed.
// A line already buffered is taken before any wait; otherwise the loop waits
// for the read alone, which the ticker and the cancellation interrupt.
Task<Status> message_loop(Running& s) {
  const auto& clock = base::SystemClock::instance();
  auto last_seen = clock.steady_now();
  auto strand = co_await asio::this_coro::executor;
  auto wake = std::make_shared<LoopWake>();
  s.stream.cancel_reads_by(wake->read_cancel);
  // Each callback runs on the strand, where the read is pending.
  const auto cancelled = s.token.on_cancel([strand, wake] {
    asio::post(strand, [wake] {
      wake->cancelled = true;
      wake->interrupt();
    });
  });
  asio::steady_timer ticker(strand);
  auto next_tick = clock.steady_now() + s.timing.ping_period;
  const auto arm = [&] {
    ticker.expires_at(next_tick);
    ticker.async_wait([wake](boost::system::error_code ec) {
      if (!ec) wake->interrupt();
    });
  };
  arm();
  struct Ending {
    LoopWake& wake;
    TlsByteStream& stream;
    ~Ending() {
      wake.over = true;
      stream.cancel_reads_with_coroutine();
    }
  } ending{*wake, s.stream};
  for (;;) {
    if (wake->cancelled || s.token.is_cancelled()) co_return Status{};
    if (clock.steady_now() >= next_tick) {
      next_tick += s.timing.ping_period;
      arm();
      if (clock.steady_now() - last_seen > s.timing.silence) {
        co_return Error("伺服器 90 s 沒回應");
      }
      AgentMsg ping = Ping{unix_seconds_now()};
      if (!co_await s.outbound.send(std::move(ping))) co_return Status{};
      continue;
    }
    if (!s.reader.ready()) {
      co_await s.reader.fill();  // a read cut short comes back not ready
      continue;
    }
    PEMVO_CO_TRY(std::optional<std::string_view> line, s.reader.take());
    if (!line) co_return Status{};
    PEMVO_CO_TRY(ServerMsg msg, parse_server_msg(*line));
    last_seen = clock.steady_now();
    if (auto* open = std::get_if<Open>(&msg)) {
      co_await handle_open(s, std::move(*open));
    } else if (auto* routes = std::get_if<Routes>(&msg)) {
      const size_t received = routes->http.size();
      s.orders.tables->replace(std::move(routes->http), s.config.allow_targets);
      PEMVO_INFO(kClientLog, "收到 http 規則表", {"rules", received},
                 {"accepted", s.orders.tables->allowed_count()});
    } else if (std::holds_alternative<Update>(msg)) {
      PEMVO_INFO(kClientLog, "伺服器要求現在檢查新版");
      if (s.config.request_update_check) s.config.request_update_check();
    } else if (auto* ping = std::get_if<Ping>(&msg)) {
      AgentMsg pong = Pong{ping->ts};
      co_await s.outbound.send(std::move(pong));
    }
  }
}

}  // namespace

std::string server_host(std::string_view server) { return origin_host_name(server); }

Task<Status> tunnel_session(OrderExecutors orders_executors, const SessionConfig& config,
                            base::CancelToken cancel, std::string connector, TunnelTiming timing) {
  if (config.token.empty()) co_return Error("token 不可為空");
  if (orders_executors.empty()) co_return Error("no executor for orders");
  const std::string host = server_host(config.server);

  // Set-up watches the cancellation too: Ctrl-C must not wait for its limits.
  auto setup = co_await base::select(base::wait_cancelled(cancel),
                                     set_up(config, host, connector, timing));
  if (setup.index() == 0) co_return Status{};
  PEMVO_CO_TRY(Connected c, std::move(std::get<1>(setup)));

  log_publish_results(c.hello);
  PEMVO_INFO(kClientLog, "已連上 pemvo 伺服器", {"agent_id", c.hello.agent_id}, {"host", host});

  auto relay = std::make_shared<RelayEndpoint>();
  relay->host = !config.relay_host.empty()      ? config.relay_host
                : !c.hello.relay_host.empty() ? c.hello.relay_host
                                                : host;
  relay->port = c.hello.relay_port;
  relay->key = c.hello.relay_key;

  auto [tx, rx] = base::channel<AgentMsg>(kOutboundSlots);
  base::CancelToken token = cancel.child();
  auto [writer_done, writer_finished] = base::oneshot<bool>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 control_writer(*c.tls, std::move(rx), token, timing.write_stall,
                                std::move(writer_done)),
                 asio::detached);

  auto dialer = config.shared ? config.shared->dialer : nullptr;
  const asio::any_io_executor order_set_up = one_at_a_time(orders_executors.front());
  Running s{.config = config,
            .orders_executors = std::move(orders_executors),
            .order_set_up = order_set_up,
            .timing = timing,
            .token = token,
            .outbound = tx,
            .reader = *c.reader,
            .stream = *c.stream,
            .orders = OrderContext{.outbound = tx,
                                   .relay = std::move(relay),
                                   .tables = new_rule_tables(std::move(dialer)),
                                   .timing = timing,
                                   .worker = {},
                                   .helper = {}}};
  Status result = co_await message_loop(s);

  token.cancel();
  // A write still under way would hold the writer up to its stall limit;
  // the connection is over, so stop the socket under it.
  boost::system::error_code ignored;
  c.tls->next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_await writer_finished.receive();
  co_return result;
}

Status run_tunnel_session(OrderExecutors executors, const SessionConfig& config,
                          base::CancelToken cancel, const std::string& connector,
                          const TunnelTiming& timing) {
  if (executors.empty()) return Error("no executor for the tunnel session");
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  auto session_strand = asio::make_strand(executors.front());
  asio::co_spawn(session_strand,
                 tunnel_session(std::move(executors), config, std::move(cancel), connector, timing),
                 [done](std::exception_ptr failure, Status status) {
                   if (failure) status = Error("tunnel session ended by an exception");
                   done->set_value(std::move(status));
                 });
  return result.get();
}

Status run_tunnel_session(asio::any_io_executor executor, const SessionConfig& config,
                          base::CancelToken cancel, const std::string& connector,
                          const TunnelTiming& timing) {
  return run_tunnel_session(OrderExecutors{std::move(executor)}, config, std::move(cancel), connector,
                            timing);
}

}  // namespace pemvo::tunnel
