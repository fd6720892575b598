#include "platform/memory.h"

#include <malloc.h>

#include <climits>
#include <algorithm>

namespace pemvo::platform {

void give_back_large_blocks(size_t threshold) {
  // A fixed threshold also stops the library from moving it.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<size_t>(threshold, INT_MAX)));
}

}  // namespace pemvo::platform
