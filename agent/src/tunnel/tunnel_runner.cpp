#include "tunnel/tunnel_runner.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/thread.h"
#include "platform/descriptor_table.h"
#include "platform/processor.h"
#include "rd_host/identity.h"
#include "tunnel/worker_context.h"
#include "update/self_update.h"

namespace pemvo::agent {

using namespace std::chrono_literals;

namespace {

constexpr int kReservedDescriptors = 8192;

// The tunnel's run time: a worker thread per processor the agent may run
// on, at most 2, each running an io_context of its own (the way a web
// server runs one event loop per worker), under work guards for as long as
// the object lives (order tasks outlive their session and the back-off
// between sessions); stopped and joined when it goes. The session and the
// other tasks run on the first; orders alternate between them, so all of an
// order's I/O completes on one thread: with both threads on one io_context,
// every completion woke the other thread. On one processor a second worker
// would only take turns with the first, each holding its connections' next
// steps back for its whole time slice.
class TunnelRunTime {
 public:
  static constexpr size_t kMostWorkers = 2;

  TunnelRunTime() {
    const size_t workers = std::clamp<size_t>(platform::allowed_processors().size(), 1, kMostWorkers);
    for (size_t i = 0; i < workers; ++i) {
      // One thread each: Asio may then queue a completion for the running
      // thread without a lock or a wake-up.
      auto& ctx = *contexts_.emplace_back(std::make_unique<tunnel::WorkerContext>(1));
      tunnel::mark_one_thread(ctx);
      guards_.emplace_back(boost::asio::make_work_guard(ctx));
    }
    for (auto& ctx : contexts_) {
      workers_.emplace_back([ctx = ctx.get()](const base::CancelToken&) { ctx->run(); });
    }
  }
  ~TunnelRunTime() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : workers_) t.stop_and_join();
    for (auto& ctx : contexts_) ctx->drop_tasks();
  }
  TunnelRunTime(const TunnelRunTime&) = delete;
  TunnelRunTime& operator=(const TunnelRunTime&) = delete;

  boost::asio::any_io_executor executor() { return contexts_.front()->get_executor(); }
  tunnel::OrderExecutors order_executors() {
    tunnel::OrderExecutors all;
    for (auto& ctx : contexts_) all.push_back(ctx->get_executor());
    return all;
  }

 private:
  std::vector<std::unique_ptr<tunnel::WorkerContext>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<base::OwnedThread> workers_;
};

}  // namespace

tunnel::SessionConfig tunnel_session_config(const AgentConfig& config) {
  tunnel::SessionConfig s;
  s.server = config.server;
  s.token = config.token;
  s.name = config.name;
  s.sni = config.sni;
  s.relay_host = config.relay_host;
  s.allow_targets = config.allow_targets;
  s.insecure = config.insecure;
  s.auto_update = config.auto_update;
  s.request_update_check = [signal = config.update_signal] {
    if (signal) signal->raise();
  };
  s.shared = config.tunnel_shared;
  return s;
}

TunnelLoopDeps default_tunnel_deps() {
  auto run_time = std::make_shared<TunnelRunTime>();
  TunnelLoopDeps d = default_tunnel_deps(run_time->order_executors());
  d.session = [run_time, session = std::move(d.session)](
                  const AgentConfig& config, const std::string& connector,
                  base::CancelToken token) { return session(config, connector, std::move(token)); };
  return d;
}

TunnelLoopDeps default_tunnel_deps(boost::asio::any_io_executor executor) {
  return default_tunnel_deps(tunnel::OrderExecutors{std::move(executor)});
}

TunnelLoopDeps default_tunnel_deps(tunnel::OrderExecutors executors) {
  TunnelLoopDeps d;
  d.session = [executors](const AgentConfig& config, const std::string& connector,
                          base::CancelToken token) {
    return tunnel::run_tunnel_session(executors, tunnel_session_config(config), std::move(token),
                                      connector);
  };
  d.now = [] { return base::SystemClock::instance().steady_now(); };
  d.wait = [](const base::CancelToken& token, std::chrono::milliseconds delay) {
    return token.wait_for(delay);
  };
  d.rand16 = [] { return static_cast<uint16_t>(base::OsRandom::instance().next_u64() & 0xFFFF); };
  d.random_bytes = [](uint8_t* out, size_t n) { base::OsRandom::instance().fill({out, n}); };
  return d;
}

std::string make_connector_id(const std::function<void(uint8_t*, size_t)>& random_bytes) {
  uint8_t b[8];
  random_bytes(b, sizeof b);
  return rd_host::hex_text(b);
}

base::Status tunnel_run_loop(const AgentConfig& config, base::CancelToken token,
                             const TunnelLoopDeps& deps) {
  const std::string connector = make_connector_id(deps.random_bytes);
  std::chrono::milliseconds delay = 1s;
  for (;;) {
    const auto started = deps.now();
    base::Status result = deps.session(config, connector, token.clone());
    if (!result.ok()) {
      PEMVO_WARN("pemvo_tunnel::client", "控制連線失敗，重連", {"error", result.error().message()});
    } else if (token.is_cancelled()) {
      return {};
    } else {
      PEMVO_WARN("pemvo_tunnel::client", "控制連線結束，重連");
    }
    if (deps.now() - started > 60s) delay = 1s;
    const auto jitter = std::chrono::milliseconds(deps.rand16() % 500);
    if (deps.wait(token, delay + jitter)) return {};
    delay = std::min<std::chrono::milliseconds>(delay * 2, 60s);
  }
}

base::Status run_tunnel(AgentConfig config, base::CancelToken token, bool service) {
  if (config.token.empty()) return base::Error(std::string(kTokenRequired));
  remove_old_exe();
  // Room for a thousand TCP orders (a socket each way and a kernel pipe each
  // direction) before the run time's threads exist.
  platform::reserve_descriptor_table(kReservedDescriptors);
  TunnelRunTime run_time;
  spawn_auto_update(run_time.executor(), config, token.clone(), service);
  return run_tunnel(std::move(config), std::move(token), service,
                    default_tunnel_deps(run_time.order_executors()));
}

base::Status run_tunnel(AgentConfig config, base::CancelToken token, bool service,
                        const TunnelLoopDeps& deps) {
  if (config.token.empty()) return base::Error(std::string(kTokenRequired));
  (void)service;  // the update task, started by the caller, reads it
  if (config.insecure) {
    PEMVO_WARN("pemvo_tunnel::client", "insecure：不驗證 tunnel 伺服器的 TLS 憑證，連線可能被攔截");
  }
  return tunnel_run_loop(config, std::move(token), deps);
}

}  // namespace pemvo::agent
