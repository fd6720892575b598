// Batched datagram sends over loopback: what arrives is exactly what was
// sent, datagram by datagram, whichever way the batch went out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/datagram.h"

namespace pemvo::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// A UDP socket on loopback with a port of its own, used as sender or receiver. It is non-blocking
// so that drain() can stop once the queue is empty.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  base::SocketAddress address;
  Socket() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Asks for 4 MiB of receive buffer, because a test sends its whole batch before it reads
    // anything back.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The bind above used port 0, so the kernel picked the port; it has to be read back before
    // others can send here.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    address = {base::IpAddress::v4(127, 0, 0, 1), ntohs(a.sin_port)};
  }
  ~Socket() { ::close(fd); }
  // Everything waiting, datagram by datagram.
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    Bytes buf(70000);
    for (;;) {
      auto n = receive_datagram(fd, buf);
      // Any error ends the loop, normally the one for an empty queue. A zero-length datagram is a
      // success with n = 0 and is kept as an empty entry.
      if (!n.ok()) return out;
      out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
};

// A byte pattern that counts up from tag and wraps at 256, so shifted, swapped or merged datagrams
// compare unequal.
Bytes datagram(size_t size, uint8_t tag) {
  Bytes d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(tag + i);
  return d;
}

TEST(DatagramBatch, EveryDatagramArrivesWholeAndInOrderPerDestination) {
  Socket from, a, b;
  // Runs of one size to one place, a shorter last one, a change of place,
  // a change of size, a single and an empty datagram.
  struct Item {
    Socket* to;
    size_t size;
  };
  const std::vector<Item> plan = {{&a, 1312}, {&a, 1312}, {&a, 1312}, {&a, 200},  {&b, 1312}, {&b, 1312},
                                  {&a, 700},  {&a, 900},  {&b, 64},   {&b, 0},    {&a, 1312}, {&a, 1312}};
  std::vector<Bytes> bodies;
  // The tags run from 0 to 11 × 17 = 187 without wrapping, so datagrams of equal size still
  // differ. All bodies exist before the batch is built, so no later push_back can move them.
  for (size_t i = 0; i < plan.size(); ++i) bodies.push_back(datagram(plan[i].size, static_cast<uint8_t>(i * 17)));
  std::vector<OutgoingDatagram> batch;
  std::vector<Bytes> want_a, want_b;
  for (size_t i = 0; i < plan.size(); ++i) {
    batch.push_back({plan[i].to->address, bodies[i]});
    (plan[i].to == &a ? want_a : want_b).push_back(bodies[i]);
  }
  // The same batch goes out twice, with a fresh state each time. Each round drains both sockets,
  // so the second starts with empty queues and must give the same lists.
  for (const bool segmentation : {true, false}) {
    DatagramSendState state{segmentation};
    EXPECT_EQ(send_datagrams(from.fd, batch, state), batch.size()) << segmentation;
    EXPECT_EQ(a.drain(), want_a) << segmentation;
    EXPECT_EQ(b.drain(), want_b) << segmentation;
  }
}

// A full batch of kSendBatch equal-sized datagrams must be accepted by a single call, with the
// state left at its defaults.
TEST(DatagramBatch, SixtyFourFullDatagramsToOnePlace) {
  Socket from, to;
  std::vector<Bytes> bodies;
  std::vector<OutgoingDatagram> batch;
  for (size_t i = 0; i < kSendBatch; ++i) bodies.push_back(datagram(1312, static_cast<uint8_t>(i)));
  for (const auto& b : bodies) batch.push_back({to.address, b});
  DatagramSendState state;
  EXPECT_EQ(send_datagrams(from.fd, batch, state), kSendBatch);
  EXPECT_EQ(to.drain(), bodies);
}

}  // namespace
}  // namespace pemvo::platform
