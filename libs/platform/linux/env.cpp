/*
 * Builds an Env from two functions that ask the running process for its variables and host name.
 */
#include "platform/env.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace pemvo::platform {

Env Env::process() {
  return Env(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        // An unset variable gives nullopt, one set to nothing an empty string.
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
        return std::string(buf);
      });
}

}  // namespace pemvo::platform
