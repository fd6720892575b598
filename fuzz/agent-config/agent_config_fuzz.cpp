// The readers of the agent's files: agent.toml, rd-service.toml,
// rd-identity.json and vpn-keys.json, and the VPN server address. The first
// byte picks the reader; the rest is the text. (The seeds start with "0" for
// agent.toml, "a" for rd-service.toml, "k" for vpn-keys.json and "u" for the
// server address.) A text that reads must also survive our writer and read
// back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/agent_config.h"
#include "config/rd_service_config.h"
#include "rd_host/identity.h"
#include "vpn_node/keys.h"

using namespace pemvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'k') {
    auto keys = vpn_node::parse_keys_file(text);
    if (keys.ok()) {
      auto again = vpn_node::parse_keys_file(vpn_node::format_keys_file(*keys));
      if (!again.ok() || !(*again == *keys)) std::abort();
    }
    return 0;
  }
  if (data[0] == 'u') {
    auto server = vpn_node::parse_server_url(text);
    // A host never keeps a slash or brackets at its ends.
    if (server.ok() && (server->host.find('/') != std::string::npos ||
                        (!server->host.empty() && (server->host.front() == '[' || server->host.back() == ']'))))
      std::abort();
    return 0;
  }
  switch (data[0] % 3) {
    case 0: {
      auto c = agent::parse_agent_config(text, "fuzz");
      if (!c.ok()) break;
      auto again = agent::parse_agent_config(*agent::agent_config_to_toml(*c), "fuzz");
      if (!again.ok() || again->server != c->server || again->token != c->token ||
          again->name != c->name || again->sni != c->sni || again->relay_host != c->relay_host ||
          again->allow_targets != c->allow_targets || again->insecure != c->insecure ||
          again->auto_update != c->auto_update)
        std::abort();
      break;
    }
    case 1: {
      auto c = agent::parse_rd_service_config(text);
      if (!c.ok()) break;
      auto written = agent::rd_service_config_to_toml(*c);
      if (!written.ok()) break;  // a state path that is not UTF-8
      auto again = agent::parse_rd_service_config(*written);
      if (!again.ok() || again->server != c->server || again->key != c->key ||
          again->state != c->state || again->hostname != c->hostname)
        std::abort();
      break;
    }
    case 2: {
      auto id = rd_host::parse_identity(text);
      if (!id.ok()) break;
      auto again = rd_host::parse_identity(rd_host::identity_to_json(*id));
      if (!again.ok() || !(*again == *id)) std::abort();
      break;
    }
  }
  return 0;
}
