/*
 * Builds two network namespaces joined by a veth pair and drives one engine tunnel between a TUN
 * device and a UDP socket. The harness constructor starts a thread that enters its namespace,
 * opens both descriptors, reports the outcome through set_ready and then loops over poll. Packets
 * read from the TUN device are encapsulated and sent to the peer, and received datagrams are
 * decapsulated and written back. After construction only that thread uses the tunnel; other
 * threads share just the stop flag, the ready state and the handshake counter.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <sstream>
#include <vector>

#include "test_support/netns.h"

namespace pemvo::wg::test {

using namespace std::chrono_literals;

NamespacePair::NamespacePair() {
  static std::atomic<unsigned> sequence{0};
  // Process 123456 names its first pair with the tag 23456-0 and its second with 23456-1, so pairs
  // within one process cannot collide.
  tag_ = std::to_string(getpid() % 100000) + "-" + std::to_string(sequence.fetch_add(1));
  a_ = "wg-a-" + tag_;
  b_ = "wg-b-" + tag_;
  std::string err;
  auto run = [&](const std::vector<std::string>& argv) {
    auto r = test_support::run_command(argv);
    if (r.ok() && r->exit_code == 0) return true;
    why_ = argv[0] + " " + argv[1] + ": " + (r.ok() ? r->err : r.error().report());
    return false;
  };
  // The chain stops at the first failing step, so why_ still describes that step. The veth ends
  // are created directly inside the namespaces, which therefore have to exist first.
  ok_ = run({"ip", "netns", "add", a_}) && run({"ip", "netns", "add", b_}) &&
        run({"ip", "link", "add", "va", "netns", a_, "type", "veth", "peer", "name", "vb", "netns", b_}) &&
        run_in(a_, {"ip", "addr", "add", std::string(kLinkA) + "/24", "dev", "va"}) &&
        run_in(b_, {"ip", "addr", "add", std::string(kLinkB) + "/24", "dev", "vb"}) &&
        run_in(a_, {"ip", "link", "set", "va", "up"}) && run_in(b_, {"ip", "link", "set", "vb", "up"}) &&
        run_in(a_, {"ip", "link", "set", "lo", "up"}) && run_in(b_, {"ip", "link", "set", "lo", "up"});
}

NamespacePair::~NamespacePair() {
  // Whatever still runs inside (a daemon that missed its device's removal)
  // was started by this test: end it by its id, then drop the namespace.
  for (const auto& ns : {a_, b_}) {
    // The processes are looked up through the namespace's name, so this has to come before the
    // name is deleted.
    if (auto pids = test_support::run_command({"ip", "netns", "pids", ns}); pids.ok()) {
      std::istringstream in(pids->out);
      for (pid_t pid; in >> pid;)
        if (pid > 1 && pid != getpid()) ::kill(pid, SIGTERM);
    }
    (void)test_support::run_command({"ip", "netns", "del", ns});
  }
}

bool NamespacePair::run_in(const std::string& ns, std::vector<std::string> argv, std::string* out) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  auto r = test_support::run_command(argv);
  // Output is handed over even when the command exits with an error.
  if (r.ok() && out) *out = r->out;
  if (r.ok() && r->exit_code == 0) return true;
  // Four words were inserted in front, so index 4 is the command the caller asked for.
  why_ = argv[4] + ": " + (r.ok() ? r->out + r->err : r.error().report());
  return false;
}

int open_tun(const std::string& name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  // Without the packet information header, each read and write is a bare IP packet, the form the
  // tunnel is given in the loop below.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Names are cut to 15 characters; the zeroed structure supplies the terminator.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The lambda copies the strings, so the caller's arguments may go away while the thread runs. The
// thread must stay the last member declared, because it uses the flags, the mutex and the tunnel
// as soon as it starts.
EngineHarness::EngineHarness(const std::string& ns, const std::string& tun_name, const TunnelConfig& config,
                             const std::string& peer_host, int peer_port)
    : tunnel_(std::make_unique<Tunnel>(config)),
      thread_([=, this] { run(ns, tun_name, peer_host, peer_port); }) {}

EngineHarness::~EngineHarness() {
  // The loop sees the flag after at most one poll timeout of 50 ms if no packets arrive, and the
  // join keeps the members alive until it has left.
  stop_ = true;
  thread_.join();
}

bool EngineHarness::wait_ready(std::chrono::milliseconds timeout) {
  std::unique_lock lock(ready_mu_);
  // A reported failure ends the wait early; it and a timeout both give false.
  ready_cv_.wait_for(lock, timeout, [this] { return ready_ != 0; });
  return ready_ == 1;
}

void EngineHarness::set_ready(int state) {
  {
    std::lock_guard lock(ready_mu_);
    ready_ = state;
  }
  ready_cv_.notify_all();
}

void EngineHarness::run(std::string ns, std::string tun_name, std::string peer_host, int peer_port) {
  // Entering a namespace affects the calling thread alone, and devices and sockets belong to the
  // namespace they are opened in, so this must precede both opens.
  if (!test_support::enter_network_namespace(ns)) {
    set_ready(-1);
    return;
  }
  const int tun = open_tun(tun_name);
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kPort);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(peer_port));
  ::inet_pton(AF_INET, peer_host.c_str(), &peer.sin_addr);
  if (tun < 0 || udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    if (tun >= 0) ::close(tun);
    if (udp >= 0) ::close(udp);
    set_ready(-1);
    return;
  }
  set_ready(1);

  std::vector<std::uint8_t> in(kWorkBufferSize), out(kWorkBufferSize);
  auto send = [&](const TunnResult& r) {
    if (r.kind == TunnResultKind::WriteToNetwork)
      (void)::sendto(udp, r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  };
  std::optional<std::chrono::nanoseconds> last_age;
  auto last_tick = std::chrono::steady_clock::now();
  while (!stop_) {
    // The timeout keeps the timers and the stop check going when no traffic arrives.
    pollfd fds[2] = {{tun, POLLIN, 0}, {udp, POLLIN, 0}};
    (void)::poll(fds, 2, 50);
    const auto now = std::chrono::steady_clock::now();
    if (fds[0].revents & POLLIN) {
      const ssize_t n = ::read(tun, in.data(), in.size());
      if (n > 0) send(tunnel_->encapsulate(std::span(in.data(), static_cast<std::size_t>(n)), out, now));
    }
    if (fds[1].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(udp, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        const std::span<const std::uint8_t> src(reinterpret_cast<const std::uint8_t*>(&from.sin_addr), 4);
        auto r = tunnel_->decapsulate(src, std::span(in.data(), static_cast<std::size_t>(n)), out, now);
        // One datagram can release several outgoing packets. The call is repeated with empty input
        // until nothing more is to be sent, and each result is sent first because the next call
        // gets the same output buffer.
        while (r.kind == TunnResultKind::WriteToNetwork) {
          send(r);
          r = tunnel_->decapsulate(src, {}, out, now);
        }
        if (r.kind == TunnResultKind::WriteToTunnelV4 || r.kind == TunnResultKind::WriteToTunnelV6)
          (void)::write(tun, r.data.data(), r.data.size());
      }
    }
    if (now - last_tick >= 250ms) {
      last_tick = now;
      send(tunnel_->update_timers(out, now));
    }
    // A handshake happened when the age of the last one went down.
    const auto age = tunnel_->stats(now).last_handshake_age;
    // The first age seen counts as well. Later, a step from 120 s to 0.02 s adds one, while steady
    // growth adds nothing.
    if (age && (!last_age || *age < *last_age)) ++handshakes_;
    last_age = age;
  }
  ::close(tun);
  ::close(udp);
}

}  // namespace pemvo::wg::test
