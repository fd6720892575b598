// The datagram socket a service tells its manager through (NOTIFY_SOCKET):
// tests and benchmarks bind one and read what the service says.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace pemvo::test_support {

class NotifySocket {
 public:
  // Bound at `path`; bound() is false when that failed.
  explicit NotifySocket(std::filesystem::path path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  std::string path() const { return path_.string(); }
  // The next message without its trailing line feeds; empty when none comes in time.
  std::string next(std::chrono::milliseconds timeout);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace pemvo::test_support
