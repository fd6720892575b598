#include "tunnel/origin.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "base/log.h"
#include "net/drained_read.h"
#include "tunnel/ingress_rewrite.h"
#include "tunnel/orders.h"

namespace pemvo::tunnel {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Error;
using base::Result;

OriginKey origin_key(const HttpRule& rule) {
  return OriginKey{rule.id, rule.service, rule.origin.origin_https, rule.origin.no_tls_verify,
                   rule.origin.origin_server_name};
}

tcp::socket& OriginConnection::socket() {
  if (auto* tls = std::get_if<net::TlsStream>(&stream_)) return tls->next_layer();
  return std::get<tcp::socket>(stream_);
}

const void* io_home(const asio::any_io_executor& executor) {
  return &asio::query(executor, asio::execution::context);
}

const void* OriginConnection::home() { return io_home(socket().get_executor()); }

bool move_socket(tcp::socket& socket, const asio::any_io_executor& executor) {
  if (io_home(executor) == io_home(socket.get_executor()) &&
      socket.get_executor().target_type() == executor.target_type()) {
    return true;
  }
  boost::system::error_code ec;
  const tcp protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  // Nothing may be outstanding on it (the caller's to see to).
  const auto fd = socket.release(ec);
  if (ec) return false;
  tcp::socket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) {
    // Only when the new context cannot watch one more socket: the
    // descriptor stays where it was rather than leak.
    socket.assign(protocol, fd, ec);
    return !ec;
  }
  socket = std::move(moved);
  return true;
}

bool OriginConnection::move_to(const asio::any_io_executor& executor) {
  auto* plain = std::get_if<tcp::socket>(&stream_);
  if (plain == nullptr || io_home(executor) == home()) return true;
  // claim() has cancelled the watch, all that was outstanding on it.
  return move_socket(*plain, executor);
}

// Shared with the outstanding watch, which may complete after the
// connection has gone or been taken.
struct OriginConnection::IdleWatch {
  enum State : int { watching, ended, claimed };
  std::atomic<int> state{watching};
  char byte = 0;  // what a plain connection's watch reads into
};

void OriginConnection::watch_idle() {
  auto watch = std::make_shared<IdleWatch>();
  watch_ = watch;
  // Any byte on an idle connection (a close_notify, an answer nobody asked
  // for) or its end marks it ended. A connection closed on our side, or
  // claimed, cancels the watch: nothing to mark then.
  auto mark = [watch](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    int expected = IdleWatch::watching;
    watch->state.compare_exchange_strong(expected, IdleWatch::ended);
  };
  if (std::holds_alternative<tcp::socket>(stream_)) {
    // A read of a byte of the watch's own. Where the answer's last read
    // has drained the socket it waits for the next event without a system
    // call, where a wait for readiness would re-arm the socket's
    // registration; claim() cancels it before the answer can come.
    socket().async_read_some(net::DrainedRead{asio::buffer(&watch->byte, 1)},
                             [mark](const boost::system::error_code& ec, size_t) { mark(ec); });
  } else {
    // A wait for readiness takes nothing from the socket, so a TLS record
    // stays whole. It is left outstanding when the connection is claimed:
    // the answer's first read then queues behind it and waits for the
    // socket without trying it first.
    socket().async_wait(tcp::socket::wait_read, mark);
  }
}

bool OriginConnection::ended() const {
  return watch_ && watch_->state.load() == IdleWatch::ended;
}

bool OriginConnection::claim() {
  auto watch = std::exchange(watch_, nullptr);
  if (!watch) return socket().is_open();
  int expected = IdleWatch::watching;
  if (!watch->state.compare_exchange_strong(expected, IdleWatch::claimed)) return false;
  if (std::holds_alternative<tcp::socket>(stream_)) {
    // The watch's read would take the answer's first byte.
    boost::system::error_code ignored;
    socket().cancel(ignored);
  }
  return true;
}

std::shared_ptr<const net::TlsClientConfig> origin_tls_config(bool no_verify) {
  static const auto build = [](bool insecure) {
    auto config = net::tls_client_config(insecure, {"http/1.1"});
    if (!config.ok()) {
      PEMVO_ERROR("pemvo_tunnel::ingress", "TLS 函式庫的預設設定建不起來",
                  {"error", config.error().message()});
      std::abort();
    }
    return std::move(config).value();
  };
  static const auto verifying = build(false);
  static const auto not_verifying = build(true);
  return no_verify ? not_verifying : verifying;
}

asio::awaitable<Result<std::shared_ptr<OriginConnection>>> connect_origin(HttpRule rule, TunnelTiming timing,
                                                                          asio::any_io_executor home) {
  PEMVO_CO_TRY(HostPort target, split_host_port(rule.service));
  auto socket = co_await net::tcp_connect(std::move(home), target.host, target.port, timing.origin_connect);
  if (!socket.ok()) {
    if (socket.error().code() == std::errc::timed_out) {
      co_return Error(fmt::format("連 {} 逾時", rule.service), socket.error().code());
    }
    co_return std::move(socket).error();
  }
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return Error(ec.message(), std::error_code(ec));
  if (!rule.origin.origin_https) {
    // An answer follows each request; the idle watch waits between them.
    net::enable_drained_reads(*socket);
    co_return std::make_shared<OriginConnection>(std::move(*socket));
  }
  const std::string name_text = rule.origin.origin_server_name.empty()
                                    ? origin_host_name(rule.service)
                                    : rule.origin.origin_server_name;
  PEMVO_CO_TRY(net::ServerName name, net::ServerName::parse(name_text));
  auto config = origin_tls_config(rule.origin.no_tls_verify);
  auto tls = co_await net::tls_handshake(std::move(*socket), *config, name, timing.origin_tls_handshake);
  if (!tls.ok()) {
    if (tls.error().code() == std::errc::timed_out) {
      co_return Error(fmt::format("和 {} 的 TLS 握手逾時", rule.service), tls.error().code());
    }
    co_return std::move(tls).error();
  }
  co_return std::make_shared<OriginConnection>(std::move(*tls));
}

// ---- the pool ----------------------------------------------------------------

std::shared_ptr<OriginConnection> OriginPool::take(const OriginKey& key, const void* home) {
  for (;;) {
    std::shared_ptr<OriginConnection> c;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return nullptr;
      auto& list = it->second;
      auto pick = std::prev(list.end());
      if (home != nullptr) {
        const auto at_home = std::find_if(list.rbegin(), list.rend(),
                                          [home](const Idle& idle) { return idle.home == home; });
        if (at_home != list.rend()) pick = std::prev(at_home.base());
      }
      c = std::move(pick->connection);
      list.erase(pick);
    }
    if (c->claim()) return c;
    // An ended connection closes here, outside the lock; the next is tried.
  }
}

bool OriginPool::give_back(const OriginKey& key, std::shared_ptr<OriginConnection> connection) {
  // Bytes past the answer: the origin said more than it was asked.
  if (connection->buffer().size() != 0 || !connection->socket().is_open()) return false;
  connection->watch_idle();
  const void* home = connection->home();
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() < kMaxIdlePerOrigin) {
      list.push_back(Idle{home, std::move(connection)});
      return true;
    }
  }
  return false;  // `connection` closes outside the lock
}

void OriginPool::retain_only(const std::set<OriginKey>& keys) {
  std::map<OriginKey, std::vector<Idle>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (keys.count(it->first) != 0) {
        ++it;
        continue;
      }
      auto node = idle_.extract(it++);
      dropped.insert(std::move(node));
    }
  }
}

size_t OriginPool::idle_count(const OriginKey& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                           [](const Idle& idle) { return !idle.connection->ended(); }));
}

bool OriginPool::is_full(const OriginKey& key) const {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  return it != idle_.end() && it->second.size() >= kMaxIdlePerOrigin;
}

}  // namespace pemvo::tunnel
