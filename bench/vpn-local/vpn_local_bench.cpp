// The node's local services against their goals, each measured with its
// anchor in the same run:
//   - `vpn status` of a node with 1,000 peers, client start to exit, as a
//     ratio to the 25 ms budget (goal <= 1.0);
//   - 1 GiB through our SOCKS5 direct road and through microsocks, same
//     client and server; ours over theirs in throughput (goal >= 0.9);
//   - peak memory added by 1,000 SOCKS5 clients silent after their greeting
//     (goal <= 32 MiB, all closed at the limit) and by 100 channel clients
//     sending 1 MiB without a line feed (goal <= 16 MiB).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fake_node.h"
#include "vpn_node/ipc_status.h"
#include "vpn_node/socks.h"

// Four Google Benchmark cases that run node services inside this process, on loopback or a local
// channel, and publish their results as counters. The status case spawns the agent program against
// a served fake node. The throughput case pushes bytes through a SOCKS5 proxy into a sink that
// closes at end of stream, so the close travelling back marks the transfer's end. The two memory
// cases reset the kernel's resident high-water mark, load the service with stalled clients and
// read the mark again. Clients and service share one process there, so the memory figures include
// the clients' own share.
extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace pemvo;
using namespace pemvo::vpn_node;

using Clock = std::chrono::steady_clock;

// A process-wide high-water mark of resident memory, in KiB.
long peak_rss_kib() {
  // Takes the first word of each line as the key and skips the rest until VmHWM turns up. A
  // missing file or key gives 0.
  std::ifstream f("/proc/self/status");
  std::string key;
  long value = 0;
  while (f >> key) {
    if (key == "VmHWM:") {
      f >> value;
      return value;
    }
    f.ignore(1 << 10, '\n');
  }
  return 0;
}

// Resets the high-water mark to the current resident size.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::shared_ptr<testing::FakeNode> thousand_peer_node() {
  auto node = std::make_shared<testing::FakeNode>();
  auto map = std::make_shared<control::MapResponse>();
  map->node = testing::peer_node("me.tail.example.", {"100.64.0.1/32"});
  for (int i = 0; i < 1000; ++i) {
    const std::string addr = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    auto peer = testing::peer_node("peer-" + std::to_string(i) + ".tail.example.", {addr + "/32", "fd7a::" + std::to_string(i + 2) + "/128"});
    peer.hostinfo.os = "linux";
    peer.online = i % 3 != 0;
    peer.tags = {"tag:server"};
    map->peers.push_back(peer);
    // The stats entry carries the same name as the peer in the map, and both lists are filled in
    // the same order.
    wg::PeerStats s{peer.name, {}, uint64_t(i) * 4096, uint64_t(i) * 9000, std::chrono::seconds(i % 120)};
    node->stats.push_back(s);
  }
  node->map = map;
  node->mesh = MeshCounters{41641, 1, 2, 3, 4};
  return node;
}

// Times whole client processes by hand, from just before the spawn until the child is reaped, so
// process start-up counts towards the budget. The served node must stay alive throughout, because
// each child queries it through the state key.
void BM_StatusOfThousandPeers(benchmark::State& state) {
  auto node = thousand_peer_node();
  testing::ServedNode served("/tmp/vpn-local-bench-" + std::to_string(::getpid()), node, {});
  if (!served.ok()) {
    state.SkipWithError("channel not served");
    return;
  }
  const std::string key = served.key().string();
  std::vector<std::string> args = {PEMVO_AGENT_EXE, "vpn", "status", "--state", key, "--server", "http://127.0.0.1:9"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not be changed or destroyed while
  // argv is in use.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, PEMVO_AGENT_EXE, &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vpn status failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  // The floor of 1 avoids a division by zero. A mean of 20 ms gives a budget ratio of 20 / 25 =
  // 0.8.
  const double mean = total_ms / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  // The size comes from formatting the report again in this process, since the child's own output
  // went to /dev/null.
  state.counters["report_bytes"] = static_cast<double>(format_dataplane_status(*node).size());
  state.counters["mean_ms"] = mean;
  state.counters["vs_25ms_budget"] = mean / 25.0;
}

// A server that reads and drops everything, then closes.
class Sink {
 public:
  // Port 0 lets the kernel choose a free port, which port() reports. One thread serves one
  // connection at a time; the socket closes when its loop turn ends, and that close is what
  // transfer() waits for.
  Sink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec) return;
        std::vector<char> buf(1 << 16);
        while (s.read_some(asio::buffer(buf), ec) > 0 && !ec) {
        }
      }
    });
  }
  ~Sink() {
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Shutting down the listening socket wakes the blocked accept with an error, which ends the
    // thread. The join comes before the close because the thread still uses the acceptor until
    // then.
    thread_.join();
    acceptor_.close(ec);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// One CONNECT through the proxy at `proxy_port` to 127.0.0.1:`port`, then
// `bytes` sent and the end awaited. Seconds taken, or a negative value.
double transfer(uint16_t proxy_port, uint16_t port, size_t bytes) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), ec);
  if (ec) return -1;
  s.set_option(tcp::no_delay(true));
  // Greeting and request one after the other: not every proxy takes them
  // in one segment.
  const uint8_t greeting[] = {5, 1, 0};
  // Version 5, CONNECT, a reserved zero, address type IPv4, the four address bytes, then the port
  // with its high byte first: port 41000 is sent as 160, 40.
  const uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port & 0xff)};
  // A reply with an IPv4 address is 10 bytes long: four of header, four of address and two of
  // port.
  uint8_t choice[2], answer[10];
  asio::write(s, asio::buffer(greeting), ec);
  asio::read(s, asio::buffer(choice), ec);
  if (ec || choice[1] != 0) return -1;
  asio::write(s, asio::buffer(request), ec);
  asio::read(s, asio::buffer(answer), ec);
  if (ec || answer[1] != 0) return -1;
  std::vector<char> chunk(1 << 16, 'x');
  // The clock starts after the handshake, so only moving the data and the closing exchange are
  // timed.
  const auto start = Clock::now();
  // Only whole 64 KiB chunks are sent, so a size that is not a multiple is rounded up. 1 GiB is
  // exactly 16384 chunks.
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    asio::write(s, asio::buffer(chunk), ec);
    if (ec) return -1;
  }
  // Closing only the sending side lets the sink see the end of the stream while this side can
  // still read the close that comes back.
  s.shutdown(tcp::socket::shutdown_send, ec);
  char c;
  s.read_some(asio::buffer(&c, 1), ec);  // the end, once the sink has everything
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Our proxy over a node without peers (every target takes the direct road),
// on a run time of two threads like `vpn up`'s.
class OurProxy {
 public:
  explicit OurProxy(SocksTiming timing = {}) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The port is read now because the acceptor is moved into the listening task below and can't
    // be asked afterwards.
    port_ = acceptor_.local_endpoint().port();
    auto node = std::make_shared<testing::FakeNode>();
    node->map = std::make_shared<control::MapResponse>();
    // The task is queued before the threads start: run() returns at once on a context that has no
    // work.
    asio::co_spawn(io_, socks5_listen_task(std::move(acceptor_), node_socks_router(node), token_, timing),
                   asio::detached);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~OurProxy() {
    token_.cancel();
    io_.stop();
    // Both threads must have left run() before the members are destroyed, as they use io_.
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  base::CancelToken token_;
  uint16_t port_ = 0;
  std::thread threads_[2];
};

// Binds to port 0 to learn a free number, then releases it on return so that microsocks, which
// takes its port on the command line, can bind it.
uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs both proxies in turn within each iteration, against the same sink, so that both meet
// similar machine conditions. The microsocks child is stopped and reaped before the results are
// worked out, also after a failed transfer.
void BM_Socks5DirectRoadAgainstMicrosocks(benchmark::State& state) {
  const size_t bytes = size_t(1) << 30;
  Sink sink;
  OurProxy ours;
  const uint16_t theirs_port = free_port();
  const std::string port_text = std::to_string(theirs_port);
  std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", port_text};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t theirs = -1;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawnp(&theirs, "microsocks", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    state.SkipWithError("microsocks not found");
    return;
  }
  // microsocks is ready once it accepts.
  for (int i = 0; i < 400; ++i) {
    // Each attempt uses a fresh socket, and the pauses add up to about 4 s. If microsocks never
    // accepts, the loop just ends and the first transfer reports the failure.
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), theirs_port), ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double our_s = 0, their_s = 0;
  for (auto _ : state) {
    const double a = transfer(ours.port(), sink.port(), bytes);
    const double b = transfer(theirs_port, sink.port(), bytes);
    if (a < 0 || b < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    our_s += a;
    their_s += b;
  }
  ::kill(theirs, SIGTERM);
  ::waitpid(theirs, nullptr, 0);
  // A failure in the first iteration leaves both sums at zero, and the divisions below must not
  // run then.
  if (our_s <= 0 || their_s <= 0) return;
  const double n = static_cast<double>(state.iterations());
  // Each iteration moves 1024 MiB, so three iterations taking 1.5 s in total give 3072 / 1.5 =
  // 2048 MiB/s.
  state.counters["ours_MiB_per_s"] = 1024.0 * n / our_s;
  state.counters["microsocks_MiB_per_s"] = 1024.0 * n / their_s;
  // Both sent the same amount, so the throughput ratio is the inverse ratio of the times: 3.0 s
  // for theirs against 2.4 s for ours gives 1.25.
  state.counters["ours_vs_microsocks"] = their_s / our_s;
}

void BM_SilentSocks5Clients(benchmark::State& state) {
  constexpr int kClients = 1000;
  // Both ends of every client live in this process.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // 1,000 connections with both ends here need at least 2,000 descriptors, more than a common soft
  // limit of 1024, so the soft limit is raised to the hard one.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  SocksTiming timing;
  timing.request = std::chrono::milliseconds(3000);
  for (auto _ : state) {
    OurProxy proxy(timing);
    asio::io_context io;
    std::vector<tcp::socket> clients;
    reset_peak_rss();
    const long before = peak_rss_kib();
    const uint8_t greeting[] = {5, 1, 0};
    for (int i = 0; i < kClients; ++i) {
      tcp::socket& s = clients.emplace_back(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()), ec);
      asio::write(s, asio::buffer(greeting), ec);
      uint8_t choice[2];
      asio::read(s, asio::buffer(choice), ec);  // the proxy now waits for the request
    }
    const auto parked = Clock::now();
    // Taken while the clients are still connected and before the wait for their closing, so it
    // covers the greeting phase.
    const long added = peak_rss_kib() - before;
    int closed = 0;
    for (auto& s : clients) {
      boost::system::error_code ec;
      char c;
      // Blocks until the proxy ends this connection or sends something. Only an end of stream or a
      // reset counts as closed; a received byte does not.
      s.read_some(asio::buffer(&c, 1), ec);
      closed += ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    state.counters["rss_added_MiB"] = static_cast<double>(added) / 1024.0;
    state.counters["vs_32MiB_goal"] = static_cast<double>(added) / (32.0 * 1024.0);
    state.counters["closed_fraction"] = static_cast<double>(closed) / kClients;
    state.counters["closed_after_s"] = std::chrono::duration<double>(Clock::now() - parked).count();
  }
}

// Each client thread sends up to 1 MiB without a line feed, then waits to see whether the service
// hangs up. Memory is read after all threads have joined, which still catches the peak because the
// high-water mark does not fall when buffers are freed.
void BM_ChannelClientsWithoutLineFeed(benchmark::State& state) {
  constexpr int kClients = 100;
  for (auto _ : state) {
    auto node = std::make_shared<testing::FakeNode>();
    testing::ServedNode served("/tmp/vpn-local-bench-lf-" + std::to_string(::getpid()), node, {});
    if (!served.ok()) {
      state.SkipWithError("channel not served");
      break;
    }
    const auto name = *vpn_channel_path(served.key());
    // Built before the mark is reset and shared by all the threads, so the payload is already part
    // of the starting figure. It must outlive the threads, which hold it by reference.
    const std::string mib(1 << 20, 'x');
    reset_peak_rss();
    const long before = peak_rss_kib();
    std::vector<std::thread> clients;
    std::atomic<int> cut{0};
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        auto c = platform::connect_local_channel(name);
        if (c.kind != platform::LocalChannelConnect::Kind::connected) return;
        const int flags = ::fcntl(c.fd, F_GETFL);
        ::fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
        size_t sent = 0;
        while (sent < mib.size()) {
          // The service may hang up in the middle of a send. MSG_NOSIGNAL turns that into an error
          // return, where SIGPIPE would by default end the whole benchmark.
          const ssize_t n = ::send(c.fd, mib.data() + sent, mib.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        char b;
        // An end of stream or an error counts as cut; a reply byte does not.
        if (::recv(c.fd, &b, 1, 0) <= 0) ++cut;
        ::close(c.fd);
      });
    }
    for (auto& t : clients) t.join();
    const long added = peak_rss_kib() - before;
    state.counters["rss_added_MiB"] = static_cast<double>(added) / 1024.0;
    state.counters["vs_16MiB_goal"] = static_cast<double>(added) / (16.0 * 1024.0);
    state.counters["cut_fraction"] = static_cast<double>(cut.load()) / kClients;
  }
}

// Iteration counts are fixed, so the library does not repeat these slow cases to find a count of
// its own.
BENCHMARK(BM_StatusOfThousandPeers)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Socks5DirectRoadAgainstMicrosocks)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SilentSocks5Clients)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ChannelClientsWithoutLineFeed)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
