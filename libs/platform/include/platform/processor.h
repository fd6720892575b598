// Which processors threads run on.
#pragma once

#include <cstdint>
#include <vector>

namespace pemvo::platform {

// The processors the calling thread may run on, in ascending order.
std::vector<int> allowed_processors();

// The processor the calling thread runs on now, -1 when unknown.
int current_processor();

// The calling thread, as set_thread_processors names it.
int64_t current_thread_id();

// Lets `thread` (of this process) run only on `processors` from now on. A
// sleeping thread is placed on one of them when it is woken. False when it
// could not.
bool set_thread_processors(int64_t thread, const std::vector<int>& processors);

}  // namespace pemvo::platform
