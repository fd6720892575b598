// The stack behind a TUN device: what the stack sends is written to the
// device, what the kernel routes to it is injected into the stack. Shared by
// the namespace tests and the throughput bench.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netstack/netstack.h"
#include "tcp_packets.h"

namespace pemvo::netstack::test {

class TunLink final : public StackLink {
 public:
  TunLink(int fd, std::vector<wg::IpAddr> own) : fd_(fd), own_(std::move(own)) {}
  std::vector<wg::IpAddr> own_addresses() const override { return own_; }
  base::Status send_packet(std::span<const std::uint8_t> packet) override {
    if (auto s = read_segment(packet)) {
      std::lock_guard lock(mu_);
      if ((s->flags & (kSyn | kAck)) == (kSyn | kAck)) syn_acks_.insert({wg::to_string(s->dst), s->dport});
      if (s->flags & kRst) resets_.insert({wg::to_string(s->dst), s->dport});
    }
    const bool written = ::write(fd_, packet.data(), packet.size()) >= 0;
    sent_.notify_one();
    if (!written) return base::Error::from_errno(errno);
    return {};
  }
  // Completes after the next packet the stack sends (or at once when one
  // was sent since the last wait).
  base::Task<base::Notified> packet_sent() { return sent_.wait(); }
  // Connections the stack answered with SYN-ACK, by (peer address, port).
  std::set<std::pair<std::string, std::uint16_t>> syn_acks() const {
    std::lock_guard lock(mu_);
    return syn_acks_;
  }
  // Resets the stack sent, by (peer address, port), repeats included.
  std::multiset<std::pair<std::string, std::uint16_t>> resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  int fd_;
  std::vector<wg::IpAddr> own_;
  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::uint16_t>> syn_acks_;
  std::multiset<std::pair<std::string, std::uint16_t>> resets_;
  base::Notify sent_;
};

// Reads the device until destroyed and hands each packet to `deliver`.
class TunReader {
 public:
  template <typename Deliver>
  TunReader(int fd, Deliver deliver)
      : thread_([this, fd, deliver = std::move(deliver)]() mutable {
          std::vector<std::uint8_t> buf(65536);
          while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const auto n = ::read(fd, buf.data(), buf.size());
            if (n > 0) deliver(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
          }
        }) {}
  ~TunReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pemvo::netstack::test
