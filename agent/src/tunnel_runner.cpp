/*
 * Runs control sessions one after another until the token is cancelled, waiting longer between
 * short ones. The shorter run_tunnel adds the default deps and calls the longer one, which checks
 * the token and enters tunnel_run_loop. The loop reaches the session, clock, wait and random
 * source only through the deps.
 */
#include "tunnel_runner.h"

#include <memory>
#include <mutex>
#include <random>

#include "base/log.h"
#include "rd_host/identity.h"

namespace pemvo::agent {

using namespace std::chrono_literals;

TunnelLoopDeps default_tunnel_deps() {
  struct Rng {
    std::mutex mu;
    std::mt19937_64 gen{std::random_device{}()};
  };
  // Shared by rand16 and random_bytes, so the generator lives as long as a copy of either closure;
  // the mutex is needed because std::mt19937_64 has no locking of its own.
  auto rng = std::make_shared<Rng>();
  TunnelLoopDeps d;
  d.session = [](const AgentConfig&, const std::string&, base::CancelToken) -> base::Status {
    return base::Error("這個版本還沒有反向通道的控制連線（tunnel session 尚未加入）");
  };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.wait = [](const base::CancelToken& token, std::chrono::milliseconds delay) {
    return token.wait_for(delay);
  };
  d.rand16 = [rng] {
    std::lock_guard lock(rng->mu);
    return static_cast<uint16_t>(rng->gen() & 0xFFFF);
  };
  d.random_bytes = [rng](uint8_t* out, size_t n) {
    std::lock_guard lock(rng->mu);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rng->gen() & 0xFF);
  };
  return d;
}

std::string make_connector_id(const std::function<void(uint8_t*, size_t)>& random_bytes) {
  uint8_t b[8];
  random_bytes(b, sizeof b);
  return rd_host::hex_text(b);
}

base::Status tunnel_run_loop(const AgentConfig& config, base::CancelToken token,
                             const TunnelLoopDeps& deps) {
  // Made before the loop, so each reconnect of this run passes the same id.
  const std::string connector = make_connector_id(deps.random_bytes);
  std::chrono::milliseconds delay = 1s;
  for (;;) {
    const auto started = deps.now();
    base::Status result = deps.session(config, connector, token.clone());
    // Errors come first: a session that fails while the token is cancelled is still logged, and
    // the wait below then ends the loop.
    if (!result.ok()) {
      PEMVO_WARN("pemvo_tunnel::client", "控制連線失敗，重連", {"error", result.error().message()});
    } else if (token.is_cancelled()) {
      return {};
    } else {
      PEMVO_WARN("pemvo_tunnel::client", "控制連線結束，重連");
    }
    // Reset before the wait, so a 61 s session that follows a 32 s delay is retried after 1 to
    // 1.499 s.
    if (deps.now() - started > 60s) delay = 1s;
    const auto jitter = std::chrono::milliseconds(deps.rand16() % 500);
    if (deps.wait(token, delay + jitter)) return {};
    // Successive short sessions give 1, 2, 4, 8, 16, 32 and then 60 s, as 64 is capped.
    delay = std::min<std::chrono::milliseconds>(delay * 2, 60s);
  }
}

base::Status run_tunnel(AgentConfig config, base::CancelToken token, bool service) {
  return run_tunnel(std::move(config), std::move(token), service, default_tunnel_deps());
}

base::Status run_tunnel(AgentConfig config, base::CancelToken token, bool service,
                        const TunnelLoopDeps& deps) {
  if (config.token.empty()) return base::Error(std::string(kTokenRequired));
  // The clean-up of an earlier self-update and the periodic update check join
  // here with the update module; until then the loop runs alone.
  (void)service;
  return tunnel_run_loop(config, std::move(token), deps);
}

}  // namespace pemvo::agent
