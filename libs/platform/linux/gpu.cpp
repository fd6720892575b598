/*
 * Tells whether /dev/dri has an entry starting with "renderD"; a folder that cannot be read counts
 * as having none.
 */
#include "platform/gpu.h"

#include <filesystem>
#include <system_error>

namespace pemvo::platform {

bool gpu_render_node_present() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace pemvo::platform
