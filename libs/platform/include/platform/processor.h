// Which processors threads run on.
#pragma once

#include <cstdint>
#include <vector>

namespace pemvo::platform {

// The processors the calling thread may run on, in ascending order.
std::vector<int> allowed_processors();

// The processor the calling thread runs on now, -1 when unknown.
int current_processor();

// The calling thread, as move_thread names it.
int64_t current_thread_id();

// Moves `thread` (of this process) to `processor` at once, a thread waiting
// for its turn before it runs, then lets it run on `allowed` again: the
// scheduler may move it later. False when it could not.
bool move_thread(int64_t thread, int processor, const std::vector<int>& allowed);

}  // namespace pemvo::platform
