/*
 * Adds or deletes one route on the device by running an outside program, and turns a failed launch
 * or a nonzero exit code into an error.
 */
#include "platform/route_table.h"

#include <vector>

#include "base/unicode.h"
#include "platform/child_process.h"

namespace pemvo::platform {

base::Status RouteTable::change(Change change, std::string_view prefix, bool ipv6) const {
  // An IPv4 add becomes: program, -4, route, add, prefix, dev, device.
  const std::vector<std::string> args = {program_, ipv6 ? "-6" : "-4", "route",
                                         change == Change::add ? "add" : "del", std::string(prefix),
                                         "dev", device_};
  auto ran = run_program(args);
  if (!ran.ok()) return std::move(ran).error().context("執行 VPN 路由設定");
  if (ran->exit_code != 0) {
    return base::Error("設定 VPN 路由 " + std::string(prefix) + " 失敗：" + base::lossy_utf8(ran->errors));
  }
  return base::ok_status();
}

}  // namespace pemvo::platform
