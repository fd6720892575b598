#include "platform/processor.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

namespace pemvo::platform {

std::vector<int> allowed_processors() {
  std::vector<int> out;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) out.push_back(i);
  }
  return out;
}

int current_processor() { return sched_getcpu(); }

int64_t current_thread_id() { return gettid(); }

bool move_thread(int64_t thread, int processor, const std::vector<int>& allowed) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  cpu_set_t there;
  CPU_ZERO(&there);
  CPU_SET(processor, &there);
  cpu_set_t back;
  CPU_ZERO(&back);
  for (int p : allowed) {
    if (p >= 0 && p < CPU_SETSIZE) CPU_SET(p, &back);
  }
  if (!CPU_ISSET(processor, &back)) return false;
  // Narrowing the set moves the thread at once; widening it again does not
  // move it back.
  if (sched_setaffinity(static_cast<pid_t>(thread), sizeof there, &there) != 0) return false;
  return sched_setaffinity(static_cast<pid_t>(thread), sizeof back, &back) == 0;
}

}  // namespace pemvo::platform
