// Ctrl-C cancels a command's token, from the thread and from the task.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/cancel_async.h"
#include "base/log.h"
#include "cli/ctrl_c.h"
#include "cli/run_time.h"

namespace pemvo::agent {
namespace {

using namespace std::chrono_literals;

// Keeps SIGINT routed to Asio for the whole test, so a signal raised before
// the code under test has registered its own wait never ends the test
// process; the signal is then simply raised again.
class SigintGuard {
 public:
  SigintGuard() : signals_(ctx_, SIGINT) {}

 private:
  boost::asio::io_context ctx_;
  boost::asio::signal_set signals_;
};

bool raise_until_cancelled(const base::CancelToken& token) {
  for (int i = 0; i < 500 && !token.is_cancelled(); ++i) {
    std::raise(SIGINT);
    token.wait_for(10ms);
  }
  return token.is_cancelled();
}

TEST(CtrlC, ThreadLogsOnceAndCancels) {
  SigintGuard guard;
  base::log::Capture log("info");
  base::CancelToken token;
  auto thread = spawn_ctrl_c_thread(token.clone());
  ASSERT_TRUE(raise_until_cancelled(token));
  thread.stop_and_join();  // its one log line is written
  int lines = 0;
  for (const auto& line : log.lines()) lines += line.find("收到 Ctrl-C，結束") != std::string::npos;
  EXPECT_EQ(lines, 1) << log.text();
}

// A Ctrl-C right after the thread is started, before it has had a chance
// to run, still cancels the command instead of killing the process.
TEST(CtrlC, ThreadKeepsACtrlCThatComesBeforeItRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::CancelToken token;
        auto thread = spawn_ctrl_c_thread(token.clone());
        std::raise(SIGINT);
        std::exit(token.wait_for(20s) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CtrlC, TaskCancelsWithoutLogging) {
  SigintGuard guard;
  base::log::Capture log("trace");
  base::CancelToken token;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(ctx, cancel_on_ctrl_c(token.clone()), boost::asio::detached);
  std::thread runner([&] { ctx.run(); });
  EXPECT_TRUE(raise_until_cancelled(token));
  runner.join();  // the task ends after cancelling, so the context runs out of work
  EXPECT_EQ(log.text(), "");
}

TEST(CtrlC, StopsALongLivedCommandOnItsOwnRunTime) {
  SigintGuard guard;
  std::promise<base::CancelToken> command_token;
  std::thread ctrl_c([future = command_token.get_future()]() mutable {
    raise_until_cancelled(future.get());
  });
  base::CancelToken seen;
  base::Status result = run_until_stopped([&](base::CancelToken token) -> base::Task<base::Status> {
    seen = token;  // the command's own token, cancelled by Ctrl-C
    command_token.set_value(token);
    co_await base::wait_cancelled(token);
    co_return base::Status{};
  });
  ctrl_c.join();
  EXPECT_TRUE(result.ok());
  EXPECT_TRUE(seen.is_cancelled());
}

}  // namespace
}  // namespace pemvo::agent
