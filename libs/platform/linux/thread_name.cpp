/*
 * Names the calling thread; Linux refuses names over 15 bytes.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace pemvo::platform {

void set_current_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace pemvo::platform
