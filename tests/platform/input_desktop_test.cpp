// The per-thread record of the input desktop.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input_desktop.h"

namespace pemvo::platform {
namespace {

TEST(InputDesktop, FirstCallPerThreadSwitchesThenOnlyOnAChange) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  setenv("DISPLAY", ":41", 1);
  std::thread([] {
    EXPECT_TRUE(switch_to_input_desktop());
    EXPECT_FALSE(switch_to_input_desktop());
    setenv("DISPLAY", ":42", 1);
    EXPECT_TRUE(switch_to_input_desktop());
    // Unreachable input desktop: false, and the thread stays where it was.
    unsetenv("DISPLAY");
    EXPECT_FALSE(switch_to_input_desktop());
    setenv("DISPLAY", ":42", 1);
    EXPECT_FALSE(switch_to_input_desktop());
  }).join();
  // Another thread has its own record.
  std::thread([] { EXPECT_TRUE(switch_to_input_desktop()); }).join();
  if (saved) {
    setenv("DISPLAY", keep.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace pemvo::platform
