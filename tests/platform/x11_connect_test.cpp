#include "platform/x11_connect.h"

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support/x_server.h"

namespace pemvo::platform {
namespace {

// Sessions open capture, clipboard and input on their own threads at the
// same moment; every one of those connects must get through.
TEST(XConnect, ConcurrentConnectsAllSucceedAndFailuresCarryTheXcbError) {
  auto server = test_support::XServer::start_xvfb();
  ASSERT_TRUE(server.ok()) << server.error().report();
  const std::string display = (*server)->display();

  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const auto x = connect_x_display(i % 2 ? display : display + ".0");
        if (x.connection == nullptr || x.screen_number != 0) ++failed;
        if (x.connection != nullptr) xcb_disconnect(x.connection);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);

  const auto bad = connect_x_display(":99999");
  EXPECT_EQ(bad.connection, nullptr);
  EXPECT_NE(bad.error, 0);
}

}  // namespace
}  // namespace pemvo::platform
