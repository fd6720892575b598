// How the process's allocator treats large blocks.
#pragma once

#include <cstddef>

namespace pemvo::platform {

// Blocks of `threshold` bytes and more come from the system on their own and
// go back to it when freed. Without this the C library raises its threshold
// after the first large block is freed, and from then on keeps the tens of
// MiB that a peer's large messages made us allocate.
void give_back_large_blocks(size_t threshold = size_t{1} << 20);

}  // namespace pemvo::platform
