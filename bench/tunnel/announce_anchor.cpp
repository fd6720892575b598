// The least an `open` order of TCP mode can do before its relay connection
// is announced, as a program of its own with blocking calls and no
// executor: for each order line the bench sends over TLS (the same JSON
// `open` line the agent is sent), read it, take its uuid and local address,
// connect the local target, connect the relay, write the announcement. The
// bench times it from the same stand-in as it times the agent's orders, so
// both pay the same process wake-ups and the same sealing. Every connection
// is kept, as the agent keeps an order's.
//
//   tunnel_announce_anchor ORDERS_PORT RELAY_PORT KEY CA_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  if (argc != 5) {
    std::fprintf(stderr, "usage: tunnel_announce_anchor ORDERS_PORT RELAY_PORT KEY CA_FILE\n");
    return 2;
  }
  const int relay_port = std::atoi(argv[2]);
  const std::string key = argv[3];
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || SSL_CTX_load_verify_locations(ctx, argv[4], nullptr) != 1) return 1;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = "\x0bpemvo-ctl/1";
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1);
  const int orders = connect_loopback(std::atoi(argv[1]));
  if (orders < 0) return 1;
  SSL* tls = SSL_new(ctx);
  SSL_set_fd(tls, orders);
  SSL_set_tlsext_host_name(tls, "localhost");
  SSL_set1_host(tls, "localhost");
  if (SSL_connect(tls) != 1) return 1;
  std::vector<int> kept;
  std::string in;
  char buf[16384];
  for (int n; (n = SSL_read(tls, buf, sizeof buf)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = in.find('\n', start)) != std::string::npos; start = end + 1) {
      const auto order = nlohmann::json::parse(in.data() + start, in.data() + end, nullptr, false);
      if (!order.is_object() || !order.contains("uuid") || !order.contains("local")) continue;
      const std::string uuid = order["uuid"].get<std::string>();
      const std::string local_address = order["local"].get<std::string>();
      const int local = connect_loopback(std::atoi(local_address.c_str() + local_address.rfind(':') + 1));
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
    in.erase(0, start);
  }
  return 0;
}
