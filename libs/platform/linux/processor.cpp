#include "platform/processor.h"

#include <pthread.h>
#include <sched.h>

namespace pemvo::platform {

std::vector<int> allowed_processors() {
  std::vector<int> out;
  cpu_set_t allowed;
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &allowed)) out.push_back(i);
  }
  return out;
}

bool move_to_processor(int processor) {
  if (processor < 0 || processor >= CPU_SETSIZE) return false;
  if (sched_getcpu() == processor) return true;
  cpu_set_t allowed;
  if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0) return false;
  if (!CPU_ISSET(processor, &allowed)) return false;
  cpu_set_t there;
  CPU_ZERO(&there);
  CPU_SET(processor, &there);
  // Narrowing the set moves the thread at once; widening it again does not
  // move it back.
  if (pthread_setaffinity_np(pthread_self(), sizeof there, &there) != 0) return false;
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  return true;
}

}  // namespace pemvo::platform
