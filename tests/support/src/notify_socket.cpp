/*
 * Receives messages on a Unix datagram socket bound to a given path, one datagram per call of
 * next(). The constructor creates and binds the socket and records in bound_ whether both worked.
 */
#include "test_support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace pemvo::test_support {

NotifySocket::NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns an empty string on a timeout or a failed poll; trailing newlines are removed from a
// message.
std::string NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[512];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  std::string msg = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return msg;
}

}  // namespace pemvo::test_support
