// System routes towards one network device, changed by running the system's
// `ip` tool (argument list only, no shell). Each call waits for the child:
// run it where blocking is allowed.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::platform {

class RouteTable {
 public:
  enum class Change { add, remove };

  // `program` is the tool to start (looked up on PATH).
  explicit RouteTable(std::string device, std::string program = "ip")
      : device_(std::move(device)), program_(std::move(program)) {}

  // Runs `ip -4|-6 route add|del PREFIX dev DEVICE` with nothing on its
  // input. A tool that cannot start gives the system error under
  // "執行 VPN 路由設定"; a non-zero exit "設定 VPN 路由 {prefix} 失敗：" and
  // what the tool wrote to its error output (invalid UTF-8 replaced).
  base::Status change(Change change, std::string_view prefix, bool ipv6) const;

  const std::string& device() const { return device_; }

 private:
  std::string device_;
  std::string program_;
};

}  // namespace pemvo::platform
