#include "tunnel/tunnel_runner.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "base/log.h"

namespace pemvo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scripted world: each session takes a given time and ends with a given
// result; waits advance the fake clock; the script can cancel the token.
struct Script {
  struct Step {
    std::chrono::milliseconds lasts;
    bool fails;
    bool cancel_during = false;
  };
  std::deque<Step> steps;
  Clock::time_point now{};
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::string> connectors;
  std::deque<uint16_t> rands;
  int max_waits = 100;
  uint8_t next_byte = 0;

  TunnelLoopDeps deps(base::CancelToken token) {
    TunnelLoopDeps d;
    d.session = [this, token](const AgentConfig&, const std::string& connector,
                              base::CancelToken) -> base::Status {
      connectors.push_back(connector);
      Step s = steps.empty() ? Step{0ms, true} : steps.front();
      if (!steps.empty()) steps.pop_front();
      now += s.lasts;
      if (s.cancel_during) token.cancel();
      if (s.fails) return base::Error("connect refused");
      return {};
    };
    d.now = [this] { return now; };
    d.wait = [this, token](const base::CancelToken& t, std::chrono::milliseconds delay) {
      if (t.is_cancelled()) return true;
      waits.push_back(delay);
      now += delay;
      if (static_cast<int>(waits.size()) >= max_waits) token.cancel();
      return t.is_cancelled();
    };
    d.rand16 = [this]() -> uint16_t {
      if (rands.empty()) return 0;
      uint16_t v = rands.front();
      rands.pop_front();
      return v;
    };
    d.random_bytes = [this](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = next_byte++;
    };
    return d;
  }
};

AgentConfig config_with_token(std::string token) {
  AgentConfig c = agent_config_default_named("dev");
  c.token = std::move(token);
  return c;
}

TEST(TunnelLoop, BackOffDoublesToSixtySecondsWithJitter) {
  base::log::Capture capture("info");
  base::CancelToken token;
  Script s;
  s.max_waits = 9;
  s.rands = {0, 499, 500, 65535, 1234, 7, 999, 0, 0};
  ASSERT_TRUE(tunnel_run_loop(config_with_token("t"), token, s.deps(token)).ok());
  std::vector<std::chrono::milliseconds> want = {1000ms,  2000ms + 499ms, 4000ms,
                                                 8000ms + 35ms, 16000ms + 234ms, 32000ms + 7ms,
                                                 60000ms + 499ms, 60000ms, 60000ms};
  EXPECT_EQ(s.waits, want);
  // One connector per run, the same for every session.
  ASSERT_EQ(s.connectors.size(), 9u);
  for (const auto& c : s.connectors) EXPECT_EQ(c, "0001020304050607");
  EXPECT_EQ(capture.lines().size(), 9u);
  EXPECT_TRUE(capture.contains("控制連線失敗，重連 error=connect refused"));
}

TEST(TunnelLoop, LongSessionResetsTheDelay) {
  base::log::Capture capture("info");
  base::CancelToken token;
  Script s;
  s.max_waits = 6;
  // 1 s, 2 s, 4 s; then a session of exactly 60 s keeps the delay (8 s);
  // one of 60.001 s resets it to 1 s, and the next wait is 2 s.
  s.steps = {{0ms, true}, {0ms, true}, {0ms, true}, {60000ms, true}, {60001ms, false}, {0ms, true}};
  ASSERT_TRUE(tunnel_run_loop(config_with_token("t"), token, s.deps(token)).ok());
  std::vector<std::chrono::milliseconds> want = {1000ms, 2000ms, 4000ms, 8000ms, 1000ms, 2000ms};
  EXPECT_EQ(s.waits, want);
  EXPECT_TRUE(capture.contains("控制連線結束，重連"));
}

TEST(TunnelLoop, CancellationEndsTheLoop) {
  {
    // A session that ends cleanly because the token was cancelled: no log,
    // no wait, no further session.
    base::log::Capture capture("info");
    base::CancelToken token;
    Script s;
    s.steps = {{5ms, false, true}};
    ASSERT_TRUE(tunnel_run_loop(config_with_token("t"), token, s.deps(token)).ok());
    EXPECT_TRUE(s.waits.empty());
    EXPECT_EQ(s.connectors.size(), 1u);
    EXPECT_TRUE(capture.lines().empty());
  }
  {
    // A session that fails while the token is being cancelled is logged
    // once; the wait after it ends at once.
    base::log::Capture capture("info");
    base::CancelToken token;
    Script s;
    s.steps = {{5ms, true, true}};
    ASSERT_TRUE(tunnel_run_loop(config_with_token("t"), token, s.deps(token)).ok());
    EXPECT_TRUE(s.waits.empty());
    EXPECT_EQ(s.connectors.size(), 1u);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("控制連線失敗，重連"));
  }
}

TEST(TunnelLoop, EachRunHasItsOwnConnector) {
  TunnelLoopDeps real = default_tunnel_deps();
  std::string a = make_connector_id(real.random_bytes);
  std::string b = make_connector_id(real.random_bytes);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(RunTunnel, EmptyTokenIsRefusedButBlankIsNot) {
  base::CancelToken token;
  Script s;
  auto r = run_tunnel(config_with_token(""), token, false, s.deps(token));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{std::string(kTokenRequired)});
  EXPECT_TRUE(s.connectors.empty());

  base::log::Capture capture("info");
  s.max_waits = 1;
  EXPECT_TRUE(run_tunnel(config_with_token("  "), token, false, s.deps(token)).ok());
  EXPECT_EQ(s.connectors.size(), 1u);
}

TEST(RunTunnel, RealWaitEndsOnCancel) {
  // The real wait returns as soon as the token is cancelled from another
  // thread, well before the back-off (a second at least) would end.
  base::log::Capture capture("info");
  base::CancelToken token;
  TunnelLoopDeps d = default_tunnel_deps();
  std::promise<void> waiting;
  d.wait = [real = d.wait, &waiting, first = true](const base::CancelToken& t,
                                                   std::chrono::milliseconds delay) mutable {
    if (std::exchange(first, false)) waiting.set_value();
    return real(t, delay);
  };
  AgentConfig config = config_with_token("t");
  config.server = "127.0.0.1:1";  // nothing listens: every session fails at once
  Clock::time_point cancelled;
  std::thread canceller([token, &cancelled, backing_off = waiting.get_future()]() mutable {
    backing_off.wait();
    cancelled = Clock::now();
    token.cancel();
  });
  EXPECT_TRUE(run_tunnel(config, token, false, d).ok());
  const auto ended = Clock::now();
  canceller.join();
  EXPECT_LT(ended - cancelled, 500ms);
  EXPECT_TRUE(capture.contains("控制連線失敗，重連"));
}

}  // namespace
}  // namespace pemvo::agent

namespace pemvo::agent {
namespace {

// The session's `update` orders reach the update check through the
// configuration's shared signal: two orders in a row leave one permit.
TEST(TunnelSessionConfig, UpdateOrdersRaiseTheSharedSignal) {
  AgentConfig config = config_with_token("t");
  config.allow_targets = {"127.0.0.1:*"};
  const tunnel::SessionConfig session = tunnel_session_config(config);
  EXPECT_EQ(session.allow_targets, config.allow_targets);
  session.request_update_check();
  session.request_update_check();
  AgentConfig copy = config;  // the update task's copy shares the signal
  EXPECT_TRUE(copy.update_signal->take());
  EXPECT_FALSE(copy.update_signal->take());
}

}  // namespace
}  // namespace pemvo::agent
