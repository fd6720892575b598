// The process environment as the programs read it, and the device name
// built from it. Passed explicitly so that command lines, paths and names
// can be tested without touching the real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pemvo::platform {

class Env {
 public:
  using Lookup = std::function<std::optional<std::string>(const std::string&)>;
  using KernelHostName = std::function<std::optional<std::string>()>;

  Env(Lookup lookup, KernelHostName kernel_host_name)
      : lookup_(std::move(lookup)), kernel_host_name_(std::move(kernel_host_name)) {}

  // The real environment of this process and the kernel's host name.
  static Env process();
  // A fixed set of variables; the kernel's host name is `kernel_host_name`
  // (none: the kernel has no name to offer).
  static Env fixed(std::map<std::string, std::string> vars,
                   std::optional<std::string> kernel_host_name = std::nullopt);

  // The raw value (bytes as the system gives them), or none when unset.
  std::optional<std::string> get(const std::string& name) const { return lookup_(name); }
  // Set and not empty: how command trees treat their PEMVO_ variables.
  std::optional<std::string> get_non_empty(const std::string& name) const;
  std::optional<std::string> kernel_host_name() const { return kernel_host_name_(); }

 private:
  Lookup lookup_;
  KernelHostName kernel_host_name_;
};

// The device name: COMPUTERNAME when set and valid UTF-8 (even empty), else
// HOSTNAME on the same terms, else the kernel's host name when it has a
// non-empty valid one (Linux shells do not export HOSTNAME, and every device
// would otherwise carry the fallback), else `fallback` (each program names
// its own: "agent", "pemvo-desktop").
std::string host_name(const Env& env, std::string_view fallback);

}  // namespace pemvo::platform
