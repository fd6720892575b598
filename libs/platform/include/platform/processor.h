// Where the calling thread runs.
#pragma once

#include <vector>

namespace pemvo::platform {

// The processors the calling thread may run on, in ascending order.
std::vector<int> allowed_processors();

// Moves the calling thread to `processor` now, when it may run there,
// leaving the set it may run on as it was: the scheduler may move it again
// later. False when it could not.
bool move_to_processor(int processor);

}  // namespace pemvo::platform
