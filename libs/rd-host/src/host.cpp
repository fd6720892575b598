/*
 * Keeps this device registered with an ID server over UDP and starts the connections that the
 * server asks for. run_host drives host_loop, which repeats register_and_serve and waits between
 * failed passes. A pass feeds clock ticks and datagrams to a RegistrationCore and acts on the
 * Order that comes back; connection requests become roads, detached tasks that hold the Host by
 * shared pointer. Identity, status and session state each have their own mutex because those tasks
 * run on other strands. Sessions are counted by the channel senders in their tickets, which lets
 * stop_sessions cancel them and wait for the last one.
 */
#include "rd_host/host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/cancel_async.h"
#include "base/log.h"
#include "base/strand.h"
#include "rd_host/rendezvous.h"
#include "rd_host/rendezvous_text.h"
#include "rendezvous_net.h"

namespace pemvo::rd_host {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Status;
using net::use_tuple;
using rd_core::SocketAddr;

// The fallback that host_new installs when the options bring no runner. It shuts the stream down
// in both directions, ignores a failure to do so, and reports an error as the session's result.
SessionRunner closing_session_runner() {
  return [](HostSocket& stream, const SessionStart&) -> asio::awaitable<Result<std::string>> {
    boost::system::error_code ec;
    stream.shutdown(asio::socket_base::shutdown_both, ec);
    co_return Error("no session runner installed");
  };
}

Host::Host(HostConfig config, Identity identity, HostKey key, HostOptions options)
    : config_(std::move(config)), key_(std::move(key)), options_(std::move(options)),
      identity_(std::move(identity)) {
  // The channel serves as a counter, not a queue: the host keeps one sender, each ticket carries
  // another, and the receiver sees the end once all of them are gone.
  auto [held, ended] = base::channel<bool>(1);
  sessions_held_.emplace(std::move(held));
  sessions_ended_ = std::move(ended);
}

// Hands out a sender that marks the session as alive and the token that stops it. While
// stop_sessions is waiting, sessions_held_ is empty, so a ticket taken then has a default sender
// and the token already cancelled.
Host::SessionTicket Host::session_ticket() {
  std::lock_guard lk(sessions_mu_);
  return {sessions_held_ ? *sessions_held_ : base::Sender<bool>(), sessions_stop_};
}

// Cancels the running sessions, waits until their tickets are gone, then sets up a new channel and
// token so that later tickets start out uncancelled.
base::Task<void> Host::stop_sessions() {
  base::Receiver<bool> ended;
  {
    // This lock ends before the wait below. Holding it across co_await would block session_ticket,
    // and the mutex might then be released on another thread.
    std::lock_guard lk(sessions_mu_);
    sessions_stop_.cancel();
    // The host's own sender has to go as well, or the channel would stay open and the wait would
    // not finish.
    sessions_held_.reset();
    ended = std::move(sessions_ended_);
  }
  // Nothing is ever sent: the channel ends when the last ticket is gone.
  while (co_await ended.receive()) {
  }
  std::lock_guard lk(sessions_mu_);
  auto [held, fresh] = base::channel<bool>(1);
  sessions_held_.emplace(std::move(held));
  sessions_ended_ = std::move(fresh);
  sessions_stop_ = base::CancelToken();
}

// Returns a copy made under the lock, so a caller can keep using it while change_id replaces the
// identity.
Identity Host::identity_snapshot() const {
  std::lock_guard lk(identity_mu_);
  return identity_;
}

HostStatus Host::status() const {
  std::lock_guard lk(status_mu_);
  return status_;
}

void Host::set_registered(bool value) {
  std::lock_guard lk(status_mu_);
  status_.registered = value;
}

void Host::set_nat_type(uint8_t nat) {
  std::lock_guard lk(status_mu_);
  status_.nat_type = nat;
}

// Draws a new ID after the server has refused the old one. The lock is held through the read, the
// swap and the save, so two changes cannot interleave and snapshots see either the old identity or
// the new one.
Result<Host::IdChange> Host::change_id() {
  std::lock_guard lk(identity_mu_);
  // The identity commands may have changed the file since start-up (password,
  // approval mode, second factor): only the ID is ours to change. As for a
  // new connection, a file that holds another identity, or none, leaves the
  // running one in force.
  Identity current = identity_;
  if (auto file = read_identity(config_.state); file.ok() && file->id == identity_.id) {
    current = std::move(*file);
  }
  IdChange change{identity_.id, new_device_id()};
  current.id = change.new_id;
  // The refused ID is of no use any more: the new one is registered from
  // the next tick on even when it cannot be saved (the next start then
  // draws another).
  identity_ = current;
  PEMVO_WARN("rd_host", fmt::format("{} ID 被佔用，換一個", kProtocolLabel), {"old", change.old_id},
             {"new", change.new_id});
  // An error here means only that the file is out of date: identity_ already holds the new ID.
  if (auto saved = save_identity(current, config_.state); !saved.ok()) return std::move(saved).error();
  return change;
}

// Loads the identity, which creates the file on a first start, and decodes its signing key before
// a Host exists, so a bad key fails here and not during registration.
Result<std::shared_ptr<Host>> host_new(HostConfig config, HostOptions options) {
  // Per-monitor DPI awareness is a Windows-only start step; nothing to do here.
  auto identity = load_identity(config.state);
  if (!identity.ok()) return std::move(identity).error();
  auto key = decode_sign_key(identity->sign_key);
  if (!key.ok()) return std::move(key).error();
  if (!options.session) options.session = closing_session_runner();
  return std::make_shared<Host>(std::move(config), std::move(*identity), std::move(*key), std::move(options));
}

namespace {

asio::awaitable<void> host_loop(std::shared_ptr<Host> host, base::CancelToken cancel) {
  std::chrono::milliseconds delay = host->timing().first_retry;
  for (;;) {
    // A pass returns ok only when it was cancelled, so both this check and the one on pass.ok()
    // end the loop for the same reason. Everything else, exceptions included, counts as a failure
    // and is retried.
    if (cancel.is_cancelled()) co_return;
    Status pass;
    try {
      pass = co_await register_and_serve(host, cancel);
    } catch (const std::exception& e) {
      pass = Error(e.what());
    }
    if (pass.ok()) co_return;
    // The registration is treated as lost as soon as a pass fails, so the status does not show a
    // registered host during the wait.
    host->set_registered(false);
    PEMVO_WARN("rd_host",
               fmt::format("{} ID 伺服器連線問題，{} 秒後重試", kProtocolLabel,
                           std::chrono::duration_cast<std::chrono::seconds>(delay).count()),
               {"error", pass.error()});
    const auto wait = host->clock().steady_now() + delay;
    // Waiting on the token next to the clock lets a cancel cut a long retry delay short; index 1
    // is the cancel. The log line above rounds down, so a delay of 1500 ms is shown as 1 second.
    auto which = co_await base::select(host->clock().sleep_until(wait), base::wait_cancelled(cancel));
    if (which.index() == 1) co_return;
    delay = next_retry_delay(delay, host->timing().max_retry);
  }
}

// Starts a road as its own task on its own strand; it outlives the pass.
template <class Road>
void spawn_road(const asio::any_io_executor& ex, Road road) {
  // Detached means that nobody awaits the road: its result is dropped, and the end of the pass
  // does not stop it.
  asio::co_spawn(base::own_strand(ex), std::move(road), asio::detached);
}

}  // namespace

asio::awaitable<void> run_host(std::shared_ptr<Host> host, base::CancelToken cancel) {
  // Registration has a strand of its own; the sessions the roads start get
  // theirs, so that on a pool of threads none waits for another.
  co_await base::on_own_strand(host_loop(host, std::move(cancel)));
  // Runs once host_loop has returned, so registration has ended before the sessions are told to
  // stop.
  co_await host->stop_sessions();
}

// Runs one registration pass with a new socket and a new core. It returns ok on cancel and an
// error when resolving, opening, sending, the core's tick or an ID change fails; host_loop then
// decides about the retry.
asio::awaitable<Status> register_and_serve(std::shared_ptr<Host> host, base::CancelToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  const base::Clock& clock = host->clock();
  const std::string text = with_default_port(host->config().server, kDefaultIdServerPort);
  auto resolved = co_await net::resolve_v4(text, host->config().server);
  if (!resolved.ok()) co_return std::move(resolved).error();
  const SocketAddr server = *resolved;
  const std::string server_text = server.to_string();
  const auto server_ep = net::udp_endpoint(server);

  spawn_road(ex, test_nat(server, host));

  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system choose a free local port.
  if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return net::error_from(ec);

  RegistrationCore core(clock.steady_now(), {host->timing().register_period, host->timing().silence_limit});
  std::vector<uint8_t> buf(4096);

  // The coroutine refers to locals of this pass through the lambda's captures, so each call must
  // be awaited on the spot, as is done below.
  auto send = [&](const std::vector<uint8_t>& bytes) -> asio::awaitable<Status> {
    auto [sec, n] = co_await sock.async_send_to(asio::buffer(bytes), server_ep, use_tuple);
    if (sec) co_return net::error_from(sec);
    co_return Status{};
  };

  for (;;) {
    const auto tick = core.next_tick();
    asio::ip::udp::endpoint from;
    // The order of the arguments fixes the indexes tested below: 0 is the cancel, 1 the tick, 2 a
    // datagram.
    auto which = co_await base::select(base::wait_cancelled(cancel), clock.sleep_until(tick),
                                       sock.async_receive_from(asio::buffer(buf), from, use_tuple));
    if (which.index() == 0) co_return Status{};
    const auto now = clock.steady_now();
    if (which.index() == 1) {
      // The ID is read afresh for each tick, which is how an ID drawn by change_id reaches the
      // server without a new pass.
      auto datagram = core.tick(now, host->identity_snapshot().id, server_text);
      if (!datagram.ok()) co_return std::move(datagram).error();
      PEMVO_CO_CHECK(co_await send(*datagram));
      continue;
    }
    auto [rec, n] = std::get<2>(which);
    if (rec) continue;  // receive errors (an ICMP refusal, say) do not end the pass
    // Address and port must both match the resolved server; datagrams from elsewhere are dropped
    // before the core sees them.
    if (from != server_ep) continue;
    Order order = core.on_datagram(now, std::span<const uint8_t>(buf.data(), n));
    switch (order.kind) {
      case Order::Kind::None:
        if (!order.ignored_reason.empty()) {
          PEMVO_DEBUG("rd_host", "不理會換 ID 的回應", {"result", order.result},
                      {"reason", order.ignored_reason});
        }
        break;
      case Order::Kind::SendRegisterPk: {
        const auto& pk = host->key().public_key();
        auto bytes = core.register_pk(now, host->identity_snapshot(), std::span<const uint8_t>(pk.data(), pk.size()));
        PEMVO_CO_CHECK(co_await send(bytes));
        break;
      }
      case Order::Kind::Confirmed:
        host->set_registered(true);
        break;
      case Order::Kind::PkOk:
        // The old status is read before it is set, so a repeated confirmation does not log the
        // registration again.
        if (!host->status().registered) {
          PEMVO_INFO("rd_host", fmt::format("{} ID 已登記", kProtocolLabel), {"id", host->identity_snapshot().id});
        }
        host->set_registered(true);
        break;
      case Order::Kind::ChangeId: {
        auto changed = host->change_id();
        // A failed save ends the pass, but the next one already registers the new ID from memory.
        if (!changed.ok()) co_return std::move(changed).error();
        break;
      }
      case Order::Kind::TooFrequent:
        PEMVO_DEBUG("rd_host", "登記太頻繁，等下一輪");
        break;
      case Order::Kind::PkFailed: {
        std::string_view name = register_pk_result_name(order.result);
        PEMVO_WARN("rd_host", fmt::format("{} ID 登記失敗", kProtocolLabel),
                   {"other", name.empty() ? fmt::format("{}", order.result) : std::string(name)});
        break;
      }
      case Order::Kind::Lan:
        spawn_road(ex, accept_lan(std::move(order.socket_addr), std::move(order.relay_server), server, host));
        break;
      case Order::Kind::Punch:
        // The peer's NAT type from the order and our own from the status decide together between a
        // relay and a direct punch. This relay request has no uuid from the server, unlike the
        // Relay order below, so nullopt is passed.
        if (punch_goes_to_relay(order.nat_type, host->status().nat_type)) {
          spawn_road(ex, accept_relay(std::move(order.relay_server), std::move(order.socket_addr), std::nullopt,
                                      server, host));
        } else {
          spawn_road(ex, accept_punch(std::move(order.socket_addr), std::move(order.relay_server), server, host));
        }
        break;
      case Order::Kind::Relay:
        spawn_road(ex, accept_relay(std::move(order.relay_server), std::move(order.socket_addr),
                                    std::move(order.uuid), server, host));
        break;
    }
  }
}

}  // namespace pemvo::rd_host
