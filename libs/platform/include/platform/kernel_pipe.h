// Moving bytes between two descriptors without copying them through user
// space: a kernel pipe that one socket fills and another drains (Linux
// splice(2)).
#pragma once

#include <cstddef>

#include "base/result.h"

namespace pemvo::platform {

class KernelPipe {
 public:
  // A pipe holding up to `capacity` bytes (rounded by the system).
  static base::Result<KernelPipe> create(size_t capacity);
  KernelPipe(KernelPipe&& other) noexcept;
  KernelPipe& operator=(KernelPipe&& other) noexcept;
  KernelPipe(const KernelPipe&) = delete;
  KernelPipe& operator=(const KernelPipe&) = delete;
  ~KernelPipe();

  // Moves up to `max` bytes from descriptor `from` into the pipe without
  // blocking: the count, 0 at the end of `from`'s input, or the error
  // (std::errc::operation_would_block when nothing can move now).
  base::Result<size_t> fill_from(int from, size_t max);
  // Moves up to `max` bytes of the pipe's content to descriptor `to`, the
  // same way. `more_follows` tells a socket that more bytes come right after
  // these, so it may hold back a part-filled last segment for them.
  base::Result<size_t> drain_to(int to, size_t max, bool more_follows = false);
  // Lets the pipe hold up to `capacity` bytes: the capacity it has now (the
  // system rounds it up), or the error when the system refuses (a cap on
  // pipe sizes, or on the pages one user's pipes may hold).
  base::Result<size_t> grow(size_t capacity);

 private:
  KernelPipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  void close_ends();
  int read_end_ = -1;
  int write_end_ = -1;
};

}  // namespace pemvo::platform
