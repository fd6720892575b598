// What a node is started from: the record `vpn up` (and the one-shot status
// run of `vpn status`) fill from their options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pemvo::vpn_node {

using Path = std::filesystem::path;

struct NodeConfig {
  std::string server;
  std::string hostname;
  Path key_file;
  std::optional<std::string> adapter_name;  // present only with --tun
  std::optional<std::string> auth_key;
  std::optional<std::string> socks5;
  std::optional<Path> filedrop_dir;  // absent: receiving files is off
  bool accept_routes = false;
  bool insecure = false;
  bool status_only = false;
  bool allow_incoming = false;
  bool operator==(const NodeConfig&) const = default;
};

}  // namespace pemvo::vpn_node
