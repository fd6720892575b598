// A Unix stream socket bound to a name in the abstract namespace (no file:
// the name goes when the last descriptor closes, also when the process is
// killed). Bound but not listening, it already reserves the name: a second
// bind fails at once with EADDRINUSE, while connecting clients are refused.
#pragma once

#include <string_view>

#include "base/result.h"

namespace pemvo::platform {

class BoundAbstractSocket {
 public:
  // A socket bound to `name` (without the leading NUL byte; at most 107
  // bytes). Errors are the system's error alone.
  static base::Result<BoundAbstractSocket> bind(std::string_view name);

  BoundAbstractSocket(BoundAbstractSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  BoundAbstractSocket& operator=(BoundAbstractSocket&& other) noexcept;
  BoundAbstractSocket(const BoundAbstractSocket&) = delete;
  BoundAbstractSocket& operator=(const BoundAbstractSocket&) = delete;
  ~BoundAbstractSocket();

  // The descriptor (close-on-exec), still owned by this object.
  int fd() const { return fd_; }
  // Hands the descriptor over (for listen()); this object then holds none.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  explicit BoundAbstractSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace pemvo::platform
