// rd-service.toml: the four start values of the remote-desktop service's host.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::agent {

struct Config {
  std::string server;
  std::string key;
  std::filesystem::path state;
  std::string hostname;
};

// Four `key = value` lines; a `state` path that is not valid UTF-8 cannot be
// written ("path contains invalid UTF-8 characters").
base::Result<std::string> rd_service_config_to_toml(const Config& config);

// Reads the four keys (each must be a string), skips every other key whatever
// its value, and reports the first missing key in member order.
base::Result<Config> parse_rd_service_config(std::string_view text);

}  // namespace pemvo::agent
