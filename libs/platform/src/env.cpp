/*
 * Builds an Env from fixed values and picks a host name from an Env: the variables first, then the
 * kernel's name, then the fallback.
 */
#include "platform/env.h"

#include "base/unicode.h"

namespace pemvo::platform {

Env Env::fixed(std::map<std::string, std::string> vars, std::optional<std::string> kernel_host_name) {
  return Env(
      [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
        // The lambda owns the map, so lookups do not depend on the caller's argument.
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [kernel_host_name]() { return kernel_host_name; });
}

std::optional<std::string> Env::get_non_empty(const std::string& name) const {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string host_name(const Env& env, std::string_view fallback) {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    auto v = env.get(var);
    if (v && base::is_valid_utf8(*v)) return *v;
  }
  auto kernel = env.kernel_host_name();
  // A name that is not UTF-8 is passed over, not repaired.
  if (kernel && !kernel->empty() && base::is_valid_utf8(*kernel)) return *kernel;
  return std::string(fallback);
}

}  // namespace pemvo::platform
