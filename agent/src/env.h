// The process environment as the agent reads it. Passed explicitly so that
// the command line, paths and host name can be tested without touching the
// real environment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pemvo::agent {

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
  // Set and not empty: how the command tree treats its PEMVO_ variables.
  std::optional<std::string> get_non_empty(const std::string& name) const;
  std::optional<std::string> kernel_host_name() const { return kernel_host_name_(); }

 private:
  Lookup lookup_;
  KernelHostName kernel_host_name_;
};

bool is_valid_utf8(std::string_view text);

}  // namespace pemvo::agent
