// Relay pipe throughput: iperf3 through our pipe, through socat with the
// same 64 KiB copy buffer (`socat -b 65536`), through plain socat, and
// direct on loopback (the anchor), in turn, five rounds in one run. Reports
// the median, least and greatest of each round's ratio to direct loopback
// (goal for ours >= 0.9) and of ours against `socat -b 65536`.
//
// Placement: a relay runs on a host of its own, so that the bytes it moves
// take nothing from the two ends. Given three CPUs or more (`taskset -c
// 4,5,6`), the iperf3 client runs on the first, the server on the second,
// and the relay under test (our pipe's thread, or socat) on the third, in
// every run, direct included. With fewer, all share what there is and the
// relay competes with both ends for it, which the ratio then reflects.
//
//   rd_relay_bench [seconds per run, default 3]
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "../support/child_process.h"
#include "../support/spread.h"
#include "rd_relay/tcp.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using pemvo::bench::spawn;
using pemvo::bench::stop;

namespace {

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The CPUs the client, the server and the relay run on, when there are three.
struct Placement {
  std::vector<int> cpus;
  bool apart() const { return cpus.size() >= 3; }
  std::string affinity(int which) const { return apart() ? " -A " + std::to_string(cpus[which]) : ""; }
  std::vector<std::string> pin_argv(int which, std::vector<std::string> argv) const {
    if (!apart()) return argv;
    argv.insert(argv.begin(), {"taskset", "-c", std::to_string(cpus[which])});
    return argv;
  }
  void pin_this_thread(int which) const {
    if (!apart()) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[which], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  }
};

Placement placement() {
  Placement p;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return p;
  for (int c = 0; c < CPU_SETSIZE && p.cpus.size() < 3; ++c)
    if (CPU_ISSET(c, &set)) p.cpus.push_back(c);
  return p;
}

// One iperf3 run: Gbit/s received by the server (0 on failure) and the
// share of a CPU each end used meanwhile.
struct Run {
  double gbps = 0;
  double client_cpu = 0;
  double server_cpu = 0;
};

Run measure(const Placement& place, uint16_t port, int seconds) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto text = capture("iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(seconds) +
                        place.affinity(0) + " 2>/dev/null");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded() && j.contains("end") && j["end"].contains("sum_received")) {
      const auto& end = j["end"];
      Run r{end["sum_received"]["bits_per_second"].get<double>() / 1e9};
      if (end.contains("cpu_utilization_percent")) {
        r.client_cpu = end["cpu_utilization_percent"].value("host_total", 0.0) / 100;
        r.server_cpu = end["cpu_utilization_percent"].value("remote_total", 0.0) / 100;
      }
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// CPU seconds a thread has used.
double cpu_seconds(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

asio::awaitable<void> pipe_one(tcp::socket in, uint16_t target) {
  tcp::socket out(in.get_executor());
  co_await out.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), target), asio::use_awaitable);
  in.set_option(tcp::no_delay(true));
  out.set_option(tcp::no_delay(true));
  (void)co_await pemvo::rd_relay::relay_pipe_tcp(in, out);
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, uint16_t target) {
  for (;;) {
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor.get_executor(), pipe_one(std::move(s), target), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (argc > 2 || seconds <= 0) {
    std::fprintf(stderr, "usage: rd_relay_bench [seconds per run, default 3]\n");
    return 2;
  }
  if (system("command -v iperf3 >/dev/null && command -v socat >/dev/null") != 0) {
    std::fprintf(stderr, "iperf3 and socat are needed\n");
    return 1;
  }
  const Placement place = placement();
  const uint16_t target = free_port();
  std::vector<std::string> server_argv = {"iperf3", "-s", "-p", std::to_string(target)};
  if (place.apart()) server_argv.insert(server_argv.end(), {"-A", std::to_string(place.cpus[1])});
  pid_t server = spawn(server_argv);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t ours = acceptor.local_endpoint().port();
  asio::co_spawn(ioc, serve(acceptor, target), asio::detached);
  std::thread io([&] {
    place.pin_this_thread(2);
    ioc.run();
  });

  const uint16_t socat_b = free_port(), socat_plain = free_port();
  const std::string to = "TCP:127.0.0.1:" + std::to_string(target);
  pid_t s1 = spawn(place.pin_argv(2, {"socat", "-b", "65536", "TCP-LISTEN:" + std::to_string(socat_b) + ",reuseaddr,fork", to}));
  pid_t s2 = spawn(place.pin_argv(2, {"socat", "TCP-LISTEN:" + std::to_string(socat_plain) + ",reuseaddr,fork", to}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  constexpr int kRounds = 5;
  std::vector<double> direct, pipe, socat64, socat, ratio_pipe, ratio_socat64, ratio_socat, pipe_vs_socat64;
  std::vector<double> direct_client, direct_server, pipe_client, pipe_server, pipe_relay;
  for (int round = 0; round < kRounds; ++round) {
    const Run d = measure(place, target, seconds);
    const double relay_before = cpu_seconds(io);
    const Run p = measure(place, ours, seconds);
    const double relay_cpu = (cpu_seconds(io) - relay_before) / seconds;
    const Run s64 = measure(place, socat_b, seconds);
    const Run s = measure(place, socat_plain, seconds);
    direct.push_back(d.gbps);
    pipe.push_back(p.gbps);
    socat64.push_back(s64.gbps);
    socat.push_back(s.gbps);
    direct_client.push_back(d.client_cpu);
    direct_server.push_back(d.server_cpu);
    pipe_client.push_back(p.client_cpu);
    pipe_server.push_back(p.server_cpu);
    pipe_relay.push_back(relay_cpu);
    if (d.gbps <= 0) continue;
    ratio_pipe.push_back(p.gbps / d.gbps);
    ratio_socat64.push_back(s64.gbps / d.gbps);
    ratio_socat.push_back(s.gbps / d.gbps);
    if (s64.gbps > 0) pipe_vs_socat64.push_back(p.gbps / s64.gbps);
  }

  using pemvo::bench::spread_of;
  using pemvo::bench::spread_text;
  if (place.apart()) {
    std::printf("iperf3 over loopback, %d s each, %d rounds; client on CPU %d, server on CPU %d, relay on CPU %d\n",
                seconds, kRounds, place.cpus[0], place.cpus[1], place.cpus[2]);
  } else {
    std::printf("iperf3 over loopback, %d s each, %d rounds; fewer than 3 CPUs: all share them\n", seconds, kRounds);
  }
  std::printf("  %-16s %8s  %s\n", "", "Gbit/s", "ratio to direct: median (min, max)");
  std::printf("  %-16s %8.2f\n", "direct loopback", spread_of(direct).median);
  std::printf("  %-16s %8.2f  %s (goal >= 0.9)\n", "relay_pipe", spread_of(pipe).median,
              spread_text(spread_of(ratio_pipe)).c_str());
  std::printf("  %-16s %8.2f  %s\n", "socat -b 65536", spread_of(socat64).median,
              spread_text(spread_of(ratio_socat64)).c_str());
  std::printf("  %-16s %8.2f  %s\n", "socat", spread_of(socat).median, spread_text(spread_of(ratio_socat)).c_str());
  std::printf("relay_pipe / socat -b 65536 = %s\n", spread_text(spread_of(pipe_vs_socat64)).c_str());
  // Where the time goes: a side near 1.00 is what held the run back.
  std::printf("CPU busy (median share of one CPU): direct: client %.2f, server %.2f; "
              "relay_pipe: client %.2f, server %.2f, pipe thread %.2f\n",
              spread_of(direct_client).median, spread_of(direct_server).median, spread_of(pipe_client).median,
              spread_of(pipe_server).median, spread_of(pipe_relay).median);

  stop(s1);
  stop(s2);
  stop(server);
  ioc.stop();
  io.join();
  return 0;
}
