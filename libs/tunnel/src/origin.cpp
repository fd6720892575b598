#include "tunnel/origin.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/log.h"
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

bool OriginConnection::move_to(const asio::any_io_executor& executor) {
  auto* plain = std::get_if<tcp::socket>(&stream_);
  if (plain == nullptr || io_home(executor) == home()) return true;
  boost::system::error_code ec;
  const tcp protocol = plain->local_endpoint(ec).protocol();
  if (ec) return false;
  // Nothing is outstanding on it: the idle watch was ended by claim().
  const auto fd = plain->release(ec);
  if (ec) return false;
  tcp::socket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) return false;  // only when the new context cannot watch one more socket
  *plain = std::move(moved);
  return true;
}

// Shared with the outstanding peek, which may complete after the
// connection has gone.
struct OriginConnection::IdleWatch {
  enum State : int { watching, ended, claimed };
  std::atomic<int> state{watching};
  uint8_t byte = 0;
};

void OriginConnection::watch_idle() {
  auto watch = std::make_shared<IdleWatch>();
  watch_ = watch;
  // A peek leaves a TLS record where it is; any byte on an idle connection
  // (a close_notify, an answer nobody asked for) or its end marks it ended.
  // A connection closed on our side cancels the peek: nothing to mark then.
  socket().async_receive(asio::buffer(&watch->byte, 1), tcp::socket::message_peek,
                         [watch](const boost::system::error_code& ec, size_t) {
                           if (ec == asio::error::operation_aborted) return;
                           int expected = IdleWatch::watching;
                           watch->state.compare_exchange_strong(expected, IdleWatch::ended);
                         });
}

bool OriginConnection::ended() const {
  return watch_ && watch_->state.load() == IdleWatch::ended;
}

bool OriginConnection::claim() {
  auto watch = std::exchange(watch_, nullptr);
  if (!watch) return socket().is_open();
  int expected = IdleWatch::watching;
  if (!watch->state.compare_exchange_strong(expected, IdleWatch::claimed)) return false;
  // The peek's completion (aborted) only touches the watch.
  boost::system::error_code ignored;
  socket().cancel(ignored);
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

asio::awaitable<Result<std::shared_ptr<OriginConnection>>> connect_origin(HttpRule rule,
                                                                          TunnelTiming timing) {
  PEMVO_CO_TRY(HostPort target, split_host_port(rule.service));
  auto socket = co_await net::tcp_connect(target.host, target.port, timing.origin_connect);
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

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

struct IdleEntry {
  std::shared_ptr<OriginConnection> connection;
  // Set while the connection is kept over the limit: when it is closed if
  // the list is still over then.
  std::optional<TimePoint> overflow_until;
};

struct IdleList {
  std::vector<IdleEntry> entries;
  bool trim_pending = false;
};

TimePoint steady_now() { return base::SystemClock::instance().steady_now(); }

}  // namespace

struct OriginPool::Lists {
  std::mutex mu;
  std::map<OriginKey, IdleList> idle;
};

OriginPool::OriginPool() : lists_(std::make_shared<Lists>()) {}
OriginPool::~OriginPool() = default;

std::shared_ptr<OriginConnection> OriginPool::take(const OriginKey& key, const void* home) {
  for (;;) {
    std::shared_ptr<OriginConnection> c;
    {
      std::lock_guard lock(lists_->mu);
      auto it = lists_->idle.find(key);
      if (it == lists_->idle.end() || it->second.entries.empty()) return nullptr;
      auto& list = it->second.entries;
      auto pick = std::prev(list.end());
      if (home != nullptr) {
        const auto at_home = std::find_if(list.rbegin(), list.rend(), [home](const IdleEntry& idle) {
          return idle.connection->home() == home;
        });
        if (at_home != list.rend()) pick = std::prev(at_home.base());
      }
      c = std::move(pick->connection);
      list.erase(pick);
    }
    if (c->claim()) return c;
    // An ended connection closes here, outside the lock; the next is tried.
  }
}

namespace {

// Closes what is still over the limit in `key`'s list once its grace has
// passed; starts the next wait when some is still within its grace.
void trim_after(std::weak_ptr<OriginPool::Lists> weak, OriginKey key, const asio::any_io_executor& executor,
                TunnelTiming::Duration wait);

void trim(const std::weak_ptr<OriginPool::Lists>& weak, const OriginKey& key,
          const asio::any_io_executor& executor) {
  auto lists = weak.lock();
  if (!lists) return;
  std::vector<std::shared_ptr<OriginConnection>> closed;
  std::optional<TimePoint> next;
  {
    std::lock_guard lock(lists->mu);
    auto it = lists->idle.find(key);
    if (it == lists->idle.end()) return;
    IdleList& list = it->second;
    list.trim_pending = false;
    const TimePoint now = steady_now();
    // Oldest first: what came back first has waited longest.
    for (auto e = list.entries.begin();
         e != list.entries.end() && list.entries.size() > OriginPool::kMaxIdlePerOrigin;) {
      if (e->overflow_until && *e->overflow_until <= now) {
        closed.push_back(std::move(e->connection));
        e = list.entries.erase(e);
      } else {
        ++e;
      }
    }
    for (IdleEntry& e : list.entries) {
      if (!e.overflow_until) continue;
      // Within the limit again: kept like any other.
      if (list.entries.size() <= OriginPool::kMaxIdlePerOrigin) {
        e.overflow_until.reset();
      } else if (!next || *e.overflow_until < *next) {
        next = e.overflow_until;
      }
    }
    if (next) list.trim_pending = true;
  }
  if (next) trim_after(weak, key, executor, *next - steady_now());
  // `closed` closes here, outside the lock.
}

void trim_after(std::weak_ptr<OriginPool::Lists> weak, OriginKey key, const asio::any_io_executor& executor,
                TunnelTiming::Duration wait) {
  auto timer = std::make_shared<asio::steady_timer>(executor, std::max(wait, TunnelTiming::Duration{}));
  timer->async_wait([timer, weak = std::move(weak), key = std::move(key)](const boost::system::error_code& ec) {
    if (ec) return;
    trim(weak, key, timer->get_executor());
  });
}

}  // namespace

bool OriginPool::give_back(const OriginKey& key, std::shared_ptr<OriginConnection> connection,
                           TunnelTiming::Duration overflow_grace) {
  // Bytes past the answer: the origin said more than it was asked.
  if (connection->buffer().size() != 0 || !connection->socket().is_open()) return false;
  connection->watch_idle();
  const auto executor = connection->socket().get_executor();
  bool start_trim = false;
  {
    std::lock_guard lock(lists_->mu);
    IdleList& list = lists_->idle[key];
    if (list.entries.size() < kMaxIdlePerOrigin) {
      list.entries.push_back(IdleEntry{std::move(connection), std::nullopt});
      return true;
    }
    if (overflow_grace <= TunnelTiming::Duration{}) return false;  // closes outside the lock
    list.entries.push_back(IdleEntry{std::move(connection), steady_now() + overflow_grace});
    start_trim = !std::exchange(list.trim_pending, true);
  }
  if (start_trim) trim_after(lists_, key, executor, overflow_grace);
  return true;
}

void OriginPool::retain_only(const std::set<OriginKey>& keys) {
  std::map<OriginKey, IdleList> dropped;
  {
    std::lock_guard lock(lists_->mu);
    for (auto it = lists_->idle.begin(); it != lists_->idle.end();) {
      if (keys.count(it->first) != 0) {
        ++it;
        continue;
      }
      auto node = lists_->idle.extract(it++);
      dropped.insert(std::move(node));
    }
  }
}

size_t OriginPool::idle_count(const OriginKey& key) const {
  std::lock_guard lock(lists_->mu);
  auto it = lists_->idle.find(key);
  if (it == lists_->idle.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second.entries.begin(), it->second.entries.end(),
                                           [](const IdleEntry& e) { return !e.connection->ended(); }));
}

}  // namespace pemvo::tunnel
