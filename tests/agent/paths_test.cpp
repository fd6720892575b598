#include <gtest/gtest.h>

#include "paths.h"

namespace pemvo::agent {
namespace {

TEST(Paths, ConfigurationFolderFollowsProgramData) {
  struct Case {
    std::optional<std::string> program_data;
    std::string config, identity, keys, agent_log, rd_log;
  };
  const Case cases[] = {
      {"/srv/data", "/srv/data/Pemvo/agent.toml", "/srv/data/Pemvo/rd-identity.json",
       "/srv/data/Pemvo/vpn-keys.json", "/srv/data/Pemvo/agent.log", "/srv/data/Pemvo/rd-service.log"},
      // No doubled separator after a value that ends in one.
      {"/srv/data/", "/srv/data/Pemvo/agent.toml", "/srv/data/Pemvo/rd-identity.json",
       "/srv/data/Pemvo/vpn-keys.json", "/srv/data/Pemvo/agent.log", "/srv/data/Pemvo/rd-service.log"},
      // Set but empty: used unchanged, giving a relative path.
      {"", "Pemvo/agent.toml", "Pemvo/rd-identity.json", "Pemvo/vpn-keys.json", "Pemvo/agent.log",
       "Pemvo/rd-service.log"},
      {std::nullopt, "/var/lib/pemvo/agent.toml", "/var/lib/pemvo/rd-identity.json",
       "/var/lib/pemvo/vpn-keys.json", "/var/lib/pemvo/agent.log", "/var/lib/pemvo/rd-service.log"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.program_data) vars["ProgramData"] = *c.program_data;
    Env env = Env::fixed(vars);
    SCOPED_TRACE(c.program_data.value_or("(unset)"));
    EXPECT_EQ(service_config_path(env).string(), c.config);
    EXPECT_EQ(rd_identity_path(env).string(), c.identity);
    EXPECT_EQ(vpn_keys_path(env).string(), c.keys);
    EXPECT_EQ(agent_log_path(env).string(), c.agent_log);
    EXPECT_EQ(rd_service_log_path(env).string(), c.rd_log);
  }
}

TEST(Paths, HostName) {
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
      {{}, "", "agent"},
      {{}, "bad\xfe", "agent"},
      {{}, std::nullopt, "agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_name(Env::fixed(c.vars, c.kernel)), c.expected);
  }
}

TEST(Paths, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("漢字 ascii"));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe6\xbc"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace pemvo::agent
