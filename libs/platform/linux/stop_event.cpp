/*
 * Lets one process tell another to stop through a named FIFO in a folder owned by root with mode
 * 0700. StopEvent::create makes the FIFO and holds it open, set writes a byte to it, and
 * StopEventWatch::open starts a thread that polls it and cancels a token. The watch does not read
 * the byte, so the event stays set.
 */
#include "platform/stop_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"

namespace pemvo::platform {

namespace fs = std::filesystem;

// Accepts the prefix and 1 to 16 lowercase hex digits without a leading zero, the form create
// prints with %llx. After the prefix "1f" passes, while "01f", "1F" and anything with a slash
// fail.
bool stop_event_name_valid(std::string_view name) {
  if (!name.starts_with(kStopEventPrefix)) return false;
  const std::string_view digits = name.substr(kStopEventPrefix.size());
  if (digits.empty() || digits.size() > 16) return false;
  if (digits.size() > 1 && digits.front() == '0') return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::unique_ptr<StopEvent>> StopEvent::create(const fs::path& run_dir, base::Random& random) {
  PEMVO_CHECK(base::create_private_dir(run_dir));
  // An existing folder is taken over as well: nobody else may reach the FIFOs.
  if (::chown(run_dir.c_str(), 0, 0) != 0 || ::chmod(run_dir.c_str(), 0700) != 0) {
    return base::Error::from_errno(errno).context("run folder " + run_dir.string());
  }
  for (int attempt = 0;; ++attempt) {
    uint64_t n = 0;
    while (n == 0) n = random.next_u64();
    // Sixteen digits for 64 bits and the terminating zero.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(n));
    std::string name = std::string(kStopEventPrefix) + hex;
    const fs::path path = run_dir / name;
    if (::mkfifo(path.c_str(), 0600) != 0) {
      // A name already taken is drawn again, up to five attempts in all.
      if (errno == EEXIST && attempt < 4) continue;
      return base::Error::from_errno(errno).context("mkfifo " + path.string());
    }
    // Linux lets a FIFO be opened for both directions with no peer present; write-only with
    // O_NONBLOCK would fail until a reader came.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return base::Error::from_errno(err).context("open " + path.string());
    }
    return std::unique_ptr<StopEvent>(new StopEvent(path, std::move(name), fd));
  }
}

// Closing the last writing end also shows up in a watch's poll, so destroying the event stops the
// watcher even without set.
StopEvent::~StopEvent() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

void StopEvent::set() {
  const char byte = 1;
  // A full pipe already holds a set event.
  (void)!::write(fd_, &byte, 1);
}

base::Result<std::unique_ptr<StopEventWatch>> StopEventWatch::open(const fs::path& run_dir, std::string_view name,
                                                                   base::CancelToken token) {
  // Checked before the name becomes part of a path.
  if (!stop_event_name_valid(name)) {
    return base::Error("invalid event name", std::make_error_code(std::errc::invalid_argument));
  }
  const fs::path path = run_dir / std::string(name);
  std::unique_ptr<StopEventWatch> w(new StopEventWatch());
  // O_NONBLOCK makes the open return at once even when nobody has the FIFO open for writing.
  w->fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (w->fd_ < 0) return base::Error::from_errno(errno);
  // Tests the opened descriptor, not the path, which could name something else by then.
  struct stat st {};
  if (::fstat(w->fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return base::Error("not an event", std::make_error_code(std::errc::invalid_argument));
  }
  w->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (w->wake_fd_ < 0) return base::Error::from_errno(errno);
  const int fd = w->fd_;
  const int wake_fd = w->wake_fd_;
  w->thread_ = base::OwnedThread([fd, wake_fd, token](const base::CancelToken& own) {
    auto wake = own.on_cancel([wake_fd] {
      const uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The watch's own shutdown is checked first and leaves the token alone.
      if (fds[1].revents != 0) return;
      // The byte (or an error on the FIFO): stop.
      if (fds[0].revents != 0) {
        token.cancel();
        return;
      }
    }
  });
  return w;
}

StopEventWatch::~StopEventWatch() {
  // The thread must be gone before the descriptors close, or it could poll numbers that have been
  // reused.
  thread_.stop_and_join();
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

}  // namespace pemvo::platform
