// TCP throughput into the user-space stack: iperf3 in a namespace connects
// to the stack's address over a TUN device; with --allow-incoming the stack
// forwards the connection through the copy pump to an iperf3 server on
// 127.0.0.1. The anchor is iperf3 kernel to kernel across two TUN devices
// joined by the same packet loop (read from one device, write to the
// other). Reports both rates and `vs_kernel` (goal ≥ 0.5), and the median
// round trip of 100-byte echoes on a second forwarded connection, idle and
// during the transfer (goal: at most 5 ms slower). Needs root, ip
// and iperf3; skips otherwise.
//
// IperfIntoStackUnderConnectionFlood: the same transfer while a hostile
// peer opens connections to a forwarded port as fast as it can (its
// handshakes completed, the connections held). Reports `rss_growth_MiB`
// (the process's growth once the peer is at its connection bound; goal ≤ 32)
// and `vs_quiet`, the rate over that of the same run without the flood
// (goal ≥ 0.8), each the median of 5 runs with `_min` and `_max`.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../support/proc_status.h"
#include "../support/spread.h"
#include "harness.h"
#include "test_support/netns.h"
#include "test_support/process.h"
#include "tcp_packets.h"
#include "tun_stack.h"

namespace {

using namespace pemvo;
using namespace pemvo::wg;
using namespace pemvo::netstack;
namespace ts = pemvo::test_support;
namespace asio = boost::asio;

bool run(std::vector<std::string> argv) {
  auto r = ts::run_command(argv);
  return r && r->exit_code == 0;
}

class Namespace {
 public:
  explicit Namespace(const std::string& name) : name_(name + "-" + std::to_string(::getpid())) {
    ok_ = run({"ip", "netns", "add", name_}) && run({"ip", "-n", name_, "link", "set", "lo", "up"});
  }
  ~Namespace() { run({"ip", "netns", "del", name_}); }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // A TUN device made in the namespace (the calling thread enters it).
  int tun(const std::string& dev, const std::string& cidr) {
    if (!ts::enter_network_namespace(name_)) return -1;
    const int fd = wg::test::open_tun(dev);
    if (fd < 0 || !run({"ip", "-n", name_, "link", "set", dev, "mtu", "1280", "up"}) ||
        !run({"ip", "-n", name_, "addr", "add", cidr, "dev", dev})) {
      return -1;
    }
    return fd;
  }
  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return argv;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

double iperf(const Namespace& server_ns, const std::string& bind, const Namespace& client_ns,
             const std::string& target, int seconds) {
  if (!run(server_ns.exec({"iperf3", "-s", "-1", "-D", "-B", bind}))) return 0;
  std::string out;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto r = ts::run_command(client_ns.exec({"iperf3", "-c", target, "-t", std::to_string(seconds), "-J"}));
    if (r && r->exit_code == 0) {
      out = r->out;
      break;
    }
    usleep(100'000);  // the daemon may not listen yet
  }
  const auto doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.contains("end")) return 0;
  return doc["end"]["sum_received"]["bits_per_second"].get<double>();
}

// Median round trip of 100-byte echoes over a blocking kernel socket.
double median_echo_ms(int fd, int rounds) {
  std::vector<double> took;
  char buf[100] = {};
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (::send(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return -1;
    std::size_t got = 0;
    while (got < sizeof buf) {
      const auto n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) return -1;
      got += static_cast<std::size_t>(n);
    }
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

int connect_to(const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &to.sin_addr);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

base::Task<void> echo_server(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto sock = std::make_shared<asio::ip::tcp::socket>(co_await acceptor->async_accept(asio::use_awaitable));
    asio::co_spawn(
        acceptor->get_executor(),
        [](std::shared_ptr<asio::ip::tcp::socket> s) -> base::Task<void> {
          char buf[4096];
          boost::system::error_code ec;
          for (;;) {
            const auto n = co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            co_await asio::async_write(*s, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
          }
        }(sock),
        asio::detached);
  }
}

struct StackRun {
  double rate = 0;
  double idle_echo_ms = -1;
  double busy_echo_ms = -1;
  double rss_growth = 0;        // MiB; with a flood: at the hostile peer's bound
  std::size_t flood_held = 0;   // connections the hostile peer completed
};


const IpAddr kHostile = IpAddr::v4(10, 77, 1, 1);
constexpr std::uint16_t kHeldPort = 7008;
// How the stack tells the two peers apart, as the router tags them.
constexpr StackPeer kHonestPeer = 1, kHostilePeer = 2;

// The stack's link, with what it sends to the hostile peer kept aside: the
// flood completes its handshakes from those.
class FloodLink final : public StackLink {
 public:
  explicit FloodLink(std::shared_ptr<StackLink> tun) : tun_(std::move(tun)) {}
  std::vector<IpAddr> own_addresses() const override { return tun_->own_addresses(); }
  base::Status send_packet(std::span<const std::uint8_t> packet) override {
    auto info = parse_packet_info(packet);
    if (!info || info->dst != kHostile) return tun_->send_packet(packet);
    auto s = netstack::test::read_segment(packet);
    if (s && s->flags == (netstack::test::kSyn | netstack::test::kAck)) {
      std::lock_guard lock(mu_);
      synacks_.push_back(*s);
    }
    return {};
  }
  std::vector<netstack::test::Segment> take_synacks() {
    std::lock_guard lock(mu_);
    return std::exchange(synacks_, {});
  }

 private:
  std::shared_ptr<StackLink> tun_;
  std::mutex mu_;
  std::vector<netstack::test::Segment> synacks_;
};

// SYNs to the held port from ever new ports, and the handshake completed
// for each that the stack answers, until `stop`; the count completed.
std::size_t connection_flood(const NetstackHandle& handle, FloodLink& link, const IpAddr& own,
                             std::atomic<bool>& stop, std::atomic<std::size_t>& held) {
  using netstack::test::Segment;
  std::uint16_t sport = 1024;
  while (!stop) {
    netstack_inject_packet(
        handle,
        netstack::test::build_segment(Segment{kHostile, own, sport, kHeldPort, 1000, 0, netstack::test::kSyn, {}}),
        kHostilePeer);
    sport = sport == 65535 ? 1024 : sport + 1;
    for (const auto& sa : link.take_synacks()) {
      netstack_inject_packet(handle,
                             netstack::test::build_segment(Segment{
                                 kHostile, own, sa.dport, kHeldPort, 1001, sa.seq + 1, netstack::test::kAck, {}}),
                             kHostilePeer);
      ++held;
    }
    std::this_thread::yield();
  }
  return held;
}

// With `flood`, a hostile peer opens connections all the while, from when
// the idle echoes are done.
StackRun through_stack(int seconds, bool flood = false) {
  Namespace ns("nsbench-stack");
  StackRun out;
  if (!ns.ok()) return out;
  // The stack and its forwarding sockets live in the namespace: run them on
  // a thread that entered it (threads it starts are in it too).
  std::thread runner([&] {
    const int fd = ns.tun("pv0", "10.77.0.1/16");
    if (fd < 0) return;
    base::Runtime rt(1);
    base::CancelToken cancel;
    const IpAddr own = IpAddr::v4(10, 77, 0, 2);
    auto link = std::make_shared<FloodLink>(std::make_shared<netstack::test::TunLink>(fd, std::vector<IpAddr>{own}));
    auto handle = netstack_start(rt.executor(), link, true, cancel);
    std::optional<netstack::test::TunReader> reader;
    reader.emplace(fd, [&](std::span<const std::uint8_t> p) {
      netstack_inject_packet(handle, std::vector<std::uint8_t>(p.begin(), p.end()), kHonestPeer);
    });
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 7007));
    asio::co_spawn(rt.executor(), echo_server(acceptor), asio::detached);
    auto held_acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        rt.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kHeldPort));
    asio::co_spawn(rt.executor(), echo_server(held_acceptor), asio::detached);
    std::atomic<bool> done{false}, stop_flood{false};
    std::atomic<std::size_t> held{0};
    std::thread flooder;
    std::thread client([&] {
      const int echo = connect_to("10.77.0.2", 7007);
      if (echo >= 0) out.idle_echo_ms = median_echo_ms(echo, 200);
      if (flood) {
        const double rss0 = pemvo::bench::status_mib(::getpid(), "VmRSS:");
        flooder = std::thread([&] { connection_flood(handle, *link, own, stop_flood, held); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held < kMaxIncomingPerPeer && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        out.rss_growth = std::max(0.0, pemvo::bench::status_mib(::getpid(), "VmRSS:") - rss0);
      }
      std::thread transfer([&] { out.rate = iperf(ns, "127.0.0.1", ns, "10.77.0.2", seconds); });
      // Measure while the transfer runs (it starts within a second).
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (echo >= 0) out.busy_echo_ms = median_echo_ms(echo, 200);
      transfer.join();
      stop_flood = true;
      if (flooder.joinable()) flooder.join();
      out.flood_held = held;
      if (echo >= 0) ::close(echo);
      done = true;
    });
    rt.block_on([](std::atomic<bool>& d) -> base::Task<void> {
      while (!d) co_await base::sleep_for(std::chrono::milliseconds(50));
    }(done));
    client.join();
    cancel.cancel();
    acceptor->close();
    held_acceptor->close();
    reader.reset();
    ::close(fd);
  });
  runner.join();
  return out;
}

double kernel_to_kernel(int seconds) {
  Namespace a("nsbench-a"), b("nsbench-b");
  if (!a.ok() || !b.ok()) return 0;
  double rate = 0;
  std::thread runner([&] {
    const int fa = a.tun("pa0", "10.88.0.1/24");
    const int fb = b.tun("pb0", "10.88.0.2/24");
    if (fa < 0 || fb < 0) return;
    {
      netstack::test::TunReader ab(fa,
                                   [fb](std::span<const std::uint8_t> p) { (void)!::write(fb, p.data(), p.size()); });
      netstack::test::TunReader ba(fb,
                                   [fa](std::span<const std::uint8_t> p) { (void)!::write(fa, p.data(), p.size()); });
      rate = iperf(b, "10.88.0.2", a, "10.88.0.2", seconds);
    }
    ::close(fa);
    ::close(fb);
  });
  runner.join();
  return rate;
}

void IperfIntoStack(benchmark::State& state) {
  if (::geteuid() != 0 || !ts::have_program("ip") || !ts::have_program("iperf3")) {
    state.SkipWithError("needs root, ip and iperf3");
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const StackRun run = through_stack(seconds);
    const double ours = run.rate;
    const double kernel = kernel_to_kernel(seconds);
    state.counters["echo_idle_ms"] = run.idle_echo_ms;
    state.counters["echo_busy_ms"] = run.busy_echo_ms;
    state.counters["echo_slower_ms"] = run.busy_echo_ms - run.idle_echo_ms;
    state.counters["stack_Mbps"] = ours / 1e6;
    state.counters["kernel_Mbps"] = kernel / 1e6;
    state.counters["vs_kernel"] = kernel > 0 ? ours / kernel : 0;
  }
}

BENCHMARK(IperfIntoStack)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

void IperfIntoStackUnderConnectionFlood(benchmark::State& state) {
  if (::geteuid() != 0 || !ts::have_program("ip") || !ts::have_program("iperf3")) {
    state.SkipWithError("needs root, ip and iperf3");
    return;
  }
  const int seconds = static_cast<int>(state.range(0));
  std::vector<double> ratios, growth, quiet_rates, flood_rates, held;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      const StackRun quiet = through_stack(seconds);
      const StackRun flooded = through_stack(seconds, true);
      quiet_rates.push_back(quiet.rate / 1e6);
      flood_rates.push_back(flooded.rate / 1e6);
      ratios.push_back(quiet.rate > 0 ? flooded.rate / quiet.rate : 0);
      growth.push_back(flooded.rss_growth);
      held.push_back(static_cast<double>(flooded.flood_held));
    }
  }
  pemvo::bench::put_spread(state.counters, "quiet_Mbps", quiet_rates);
  pemvo::bench::put_spread(state.counters, "flood_Mbps", flood_rates);
  pemvo::bench::put_spread(state.counters, "vs_quiet", ratios);
  pemvo::bench::put_spread(state.counters, "rss_growth_MiB", growth);
  pemvo::bench::put_spread(state.counters, "handshakes_completed", held);
}
BENCHMARK(IperfIntoStackUnderConnectionFlood)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
