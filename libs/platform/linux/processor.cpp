/*
 * Reads and sets which processors a thread may run on, with plain integers as processor and thread
 * ids.
 */
#include "platform/processor.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

namespace pemvo::platform {

std::vector<int> allowed_processors() {
  std::vector<int> out;
  cpu_set_t allowed;
  // An empty list means the query failed.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) out.push_back(i);
  }
  return out;
}

int current_processor() { return sched_getcpu(); }

int64_t current_thread_id() { return gettid(); }

bool set_thread_processors(int64_t thread, const std::vector<int>& processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int p : processors) {
    // CPU_SET needs an index inside the set; others are dropped, and a list with none left returns
    // false.
    if (p >= 0 && p < CPU_SETSIZE) CPU_SET(p, &set);
  }
  if (CPU_COUNT(&set) == 0) return false;
  return sched_setaffinity(static_cast<pid_t>(thread), sizeof set, &set) == 0;
}

}  // namespace pemvo::platform
