// The reverse-tunnel runner: `run_tunnel` (shared by `tunnel run` and the
// tunnel-agent service) and the reconnect loop around one control session at
// a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/cancel.h"
#include "base/result.h"
#include "config/agent_config.h"
#include "tunnel/session.h"

namespace pemvo::agent {

inline constexpr std::string_view kTokenRequired = "需要 token（dashboard「金鑰 → tunnel agent」產生）";

// Everything the loop touches outside itself, so that tests can drive it with
// a scripted session, a fake clock and fixed random values.
struct TunnelLoopDeps {
  // Runs one control session to its end. Success: the token was cancelled or
  // the server closed the connection; an error: any fault.
  std::function<base::Status(const AgentConfig& config, const std::string& connector,
                             base::CancelToken token)>
      session;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for the token's cancellation or the end of `delay`; true when the
  // token was cancelled.
  std::function<bool(const base::CancelToken& token, std::chrono::milliseconds delay)> wait;
  std::function<uint16_t()> rand16;
  std::function<void(uint8_t* out, size_t n)> random_bytes;
};

// The real clock, waits on the token, a uniform random source, and the
// control session, which runs on its own strand of `executor` (where its
// orders run too, outliving it) while the loop's thread waits for its end.
TunnelLoopDeps default_tunnel_deps(boost::asio::any_io_executor executor);
// The same with the session on the first of `executors` and its orders
// spread over all of them.
TunnelLoopDeps default_tunnel_deps(tunnel::OrderExecutors executors);
// The same on a run time of its own (2 worker threads), kept alive by the
// returned deps and stopped when their last copy goes.
TunnelLoopDeps default_tunnel_deps();

// What a control session reads of the agent's configuration.
tunnel::SessionConfig tunnel_session_config(const AgentConfig& config);

// 16 lower-case hexadecimal digits of 8 random bytes, made once per run.
std::string make_connector_id(const std::function<void(uint8_t*, size_t)>& random_bytes);

// The reconnect loop: sessions one after another with a doubling wait of
// 1 s to 60 s plus 0-499 ms of jitter, back to 1 s after a session of more
// than 60 s. Returns success, and only once the token is cancelled.
base::Status tunnel_run_loop(const AgentConfig& config, base::CancelToken token,
                             const TunnelLoopDeps& deps);

// Refuses an empty token, then runs the loop until the token is cancelled.
// `service` is true only for the tunnel-agent service (it lets the update
// check apply what it finds).
base::Status run_tunnel(AgentConfig config, base::CancelToken token, bool service);
base::Status run_tunnel(AgentConfig config, base::CancelToken token, bool service,
                        const TunnelLoopDeps& deps);

}  // namespace pemvo::agent
