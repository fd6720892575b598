/*
 * Moves bytes between descriptors through a kernel pipe with splice, without passing them through
 * a buffer of the program. fill_from feeds the write end and drain_to empties the read end; bytes
 * not yet drained wait in the pipe, so a short drain loses nothing.
 */
#include "platform/kernel_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace pemvo::platform {

namespace {

base::Result<size_t> move_bytes(int from, int to, size_t max, unsigned extra_flags = 0) {
  for (;;) {
    // May move fewer than `max` bytes; 0 means the input has ended. EAGAIN can come from either
    // side: nothing to read or no room to write.
    const ssize_t n = ::splice(from, nullptr, to, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK | extra_flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return base::Error::from_errno(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

}  // namespace

base::Result<KernelPipe> KernelPipe::create(size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return base::Error::from_errno(errno);
  KernelPipe pipe(ends[0], ends[1]);
  // The default (16 pages) is kept when the system refuses more.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return pipe;
}

KernelPipe::KernelPipe(KernelPipe&& other) noexcept
    : read_end_(std::exchange(other.read_end_, -1)), write_end_(std::exchange(other.write_end_, -1)) {}

KernelPipe& KernelPipe::operator=(KernelPipe&& other) noexcept {
  if (this != &other) {
    close_ends();
    read_end_ = std::exchange(other.read_end_, -1);
    write_end_ = std::exchange(other.write_end_, -1);
  }
  return *this;
}

KernelPipe::~KernelPipe() { close_ends(); }

void KernelPipe::close_ends() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  // Cleared so that a repeated call closes nothing.
  read_end_ = write_end_ = -1;
}

base::Result<size_t> KernelPipe::fill_from(int from, size_t max) { return move_bytes(from, write_end_, max); }

base::Result<size_t> KernelPipe::drain_to(int to, size_t max, bool more_follows) {
  return move_bytes(read_end_, to, max, more_follows ? SPLICE_F_MORE : 0u);
}

base::Result<size_t> KernelPipe::grow(size_t capacity) {
  // The kernel may round the size up, so its answer is returned: with 4096-byte pages, 100000
  // becomes 131072. Unlike in create(), a refusal is an error.
  const int now = ::fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(capacity));
  if (now < 0) return base::Error::from_errno(errno);
  return static_cast<size_t>(now);
}

}  // namespace pemvo::platform
