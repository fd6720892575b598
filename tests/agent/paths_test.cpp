/*
 * Checks which paths the agent gives its files and which host name it reports, with the variables
 * coming from a fixed Env so that the machine's own settings play no part. One test walks a table
 * of ProgramData values and compares five paths, all of which end up in one pemvo folder; the
 * other covers the host name.
 */
#include <gtest/gtest.h>

#include "config/paths.h"

namespace pemvo::agent {
namespace {

TEST(Paths, ConfigurationFolderFollowsProgramData) {
  struct Case {
    std::optional<std::string> program_data;
    std::string config, identity, keys, agent_log, rd_log;
  };
  const Case cases[] = {
      {"/srv/data", "/srv/data/pemvo/agent.toml", "/srv/data/pemvo/rd-identity.json",
       "/srv/data/pemvo/vpn-keys.json", "/srv/data/pemvo/agent.log", "/srv/data/pemvo/rd-service.log"},
      // No doubled separator after a value that ends in one.
      {"/srv/data/", "/srv/data/pemvo/agent.toml", "/srv/data/pemvo/rd-identity.json",
       "/srv/data/pemvo/vpn-keys.json", "/srv/data/pemvo/agent.log", "/srv/data/pemvo/rd-service.log"},
      // Set but empty: used unchanged, giving a relative path.
      {"", "pemvo/agent.toml", "pemvo/rd-identity.json", "pemvo/vpn-keys.json", "pemvo/agent.log",
       "pemvo/rd-service.log"},
      {std::nullopt, "/var/lib/pemvo/agent.toml", "/var/lib/pemvo/rd-identity.json",
       "/var/lib/pemvo/vpn-keys.json", "/var/lib/pemvo/agent.log", "/var/lib/pemvo/rd-service.log"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // Leaving the entry out is what makes the variable unset. An empty string is stored like any
    // other value, so it does not reach the /var/lib fallback.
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

TEST(Paths, AgentHostNameFallsBackToAgent) {
  EXPECT_EQ(host_name(Env::fixed({{"HOSTNAME", "shell"}})), "shell");
  // With no HOSTNAME entry and nullopt as the second argument there is no name to take, which
  // leaves the fixed word.
  EXPECT_EQ(host_name(Env::fixed({}, std::nullopt)), "agent");
}

}  // namespace
}  // namespace pemvo::agent
