#include "platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pemvo::platform {
namespace {

TEST(Env, HostName) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> kernel;
    std::string expected;
  };
  const Case cases[] = {
      {{{"COMPUTERNAME", "win-pc"}, {"HOSTNAME", "shell"}}, "kernel", "win-pc"},
      {{{"HOSTNAME", "shell"}}, "kernel", "shell"},
      // Set but empty is returned as is, untrimmed.
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "shell"}}, "kernel", ""},
      {{{"COMPUTERNAME", " pc "}}, std::nullopt, " pc "},
      // A value that is not UTF-8 is passed over.
      {{{"COMPUTERNAME", "bad\xff"}, {"HOSTNAME", "shell"}}, "kernel", "shell"},
      {{}, "kernel-name", "kernel-name"},
      {{}, "", "fallback"},
      {{}, "bad\xfe", "fallback"},
      {{}, std::nullopt, "fallback"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_name(Env::fixed(c.vars, c.kernel), "fallback"), c.expected);
  }
}

TEST(Env, ProcessEnvironmentAndKernelName) {
  ::setenv("PEMVO_ENV_TEST_VALUE", "名字", 1);
  const Env env = Env::process();
  EXPECT_EQ(env.get("PEMVO_ENV_TEST_VALUE"), "名字");
  EXPECT_FALSE(env.get("PEMVO_SURELY_UNSET_VARIABLE"));
  // A machine always has a kernel host name on Linux.
  ASSERT_TRUE(env.kernel_host_name());
  EXPECT_FALSE(env.kernel_host_name()->empty());
}

}  // namespace
}  // namespace pemvo::platform
