// The four values a remote-desktop host is started with.
#pragma once

#include <filesystem>
#include <string>

namespace pemvo::rd_host {

struct HostConfig {
  std::string server;            // the ID server as typed: host, optionally ":port"
  std::string key;               // the ID server's public key, base64 text as typed
  std::filesystem::path state;   // the identity file
  std::string hostname;          // the device name shown to peers
};

}  // namespace pemvo::rd_host
