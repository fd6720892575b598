/*
 * Finds the running program's path from the kernel's /proc/self/exe link, so the working directory
 * does not matter.
 */
#include "platform/process_image.h"

#include <system_error>

namespace pemvo::platform {

base::Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error::from_code(ec);
  return p;
}

}  // namespace pemvo::platform
