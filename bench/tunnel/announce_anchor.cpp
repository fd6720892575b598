// The least an `open` order of TCP mode can do before its relay connection
// is announced, as a program of its own with blocking calls and no
// executor: for each order line the bench sends ("uuid host:port"), connect
// the local target, connect the relay, write the announcement. The bench
// times it from the same stand-in as it times the agent's orders, so both
// pay the same process wake-ups. Every connection is kept, as the agent
// keeps an order's.
//
//   tunnel_announce_anchor ORDERS_PORT RELAY_PORT KEY
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/orders.h"

namespace {

int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tunnel_announce_anchor ORDERS_PORT RELAY_PORT KEY\n");
    return 2;
  }
  const int relay_port = std::atoi(argv[2]);
  const std::string key = argv[3];
  const int orders = connect_loopback(std::atoi(argv[1]));
  if (orders < 0) return 1;
  FILE* in = fdopen(orders, "r");
  std::vector<int> kept;
  char line[512];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    // "uuid 127.0.0.1:port"
    const std::string text(line);
    const size_t space = text.find(' ');
    const size_t colon = text.rfind(':');
    if (space == std::string::npos || colon == std::string::npos) continue;
    const std::string uuid = text.substr(0, space);
    const int local = connect_loopback(std::atoi(text.c_str() + colon + 1));
    if (local < 0) continue;
    const int relay = connect_loopback(relay_port);
    if (relay < 0 || !write_all(relay, pemvo::tunnel::relay_announcement(uuid, key))) {
      close(local);
      if (relay >= 0) close(relay);
      continue;
    }
    kept.push_back(local);
    kept.push_back(relay);
  }
  return 0;
}
