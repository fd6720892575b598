#include "platform/descriptor_table.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace pemvo::platform {

void reserve_descriptor_table(int count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) count = static_cast<int>(std::min<rlim_t>(count, limit.rlim_cur));
  if (count <= 0) return;
  // A descriptor placed at the top of the range makes the system size the
  // table for it; closing it keeps the table.
  const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, count - 1);
  if (probe < 0) {
    // No descriptor 0 to copy: a fresh one serves as well.
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (any < 0) return;
    const int placed = ::fcntl(any, F_DUPFD_CLOEXEC, count - 1);
    ::close(any);
    if (placed >= 0) ::close(placed);
    return;
  }
  ::close(probe);
}

}  // namespace pemvo::platform
