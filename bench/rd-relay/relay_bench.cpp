// Relay pipe throughput: iperf3 through our pipe, through socat with the
// same 64 KiB copy buffer (`socat -b 65536`), through plain socat, and
// direct on loopback, one after the other in one run. Reports each as a
// ratio to direct loopback, and ours against `socat -b 65536` (goal >= 1.0).
//
//   rd_relay_bench [seconds per run, default 3]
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

// Gbit/s received by the iperf3 server, or 0 on failure.
double measure(uint16_t port, int seconds) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto text = capture("iperf3 -J -c 127.0.0.1 -p " + std::to_string(port) + " -t " + std::to_string(seconds) +
                        " 2>/dev/null");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded() && j.contains("end") && j["end"].contains("sum_received")) {
      return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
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
  if (system("command -v iperf3 >/dev/null && command -v socat >/dev/null") != 0) {
    std::fprintf(stderr, "iperf3 and socat are needed\n");
    return 1;
  }
  const uint16_t target = free_port();
  pid_t server = spawn({"iperf3", "-s", "-p", std::to_string(target)});

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t ours = acceptor.local_endpoint().port();
  asio::co_spawn(ioc, serve(acceptor, target), asio::detached);
  std::thread io([&] { ioc.run(); });

  const uint16_t socat_b = free_port(), socat_plain = free_port();
  const std::string to = "TCP:127.0.0.1:" + std::to_string(target);
  pid_t s1 = spawn({"socat", "-b", "65536", "TCP-LISTEN:" + std::to_string(socat_b) + ",reuseaddr,fork", to});
  pid_t s2 = spawn({"socat", "TCP-LISTEN:" + std::to_string(socat_plain) + ",reuseaddr,fork", to});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const double direct = measure(target, seconds);
  const double pipe = measure(ours, seconds);
  const double socat64 = measure(socat_b, seconds);
  const double socat = measure(socat_plain, seconds);

  std::printf("iperf3 over loopback, %d s each (Gbit/s, ratio to direct):\n", seconds);
  std::printf("  direct loopback       %8.2f  1.00\n", direct);
  std::printf("  relay_pipe            %8.2f  %.2f\n", pipe, direct > 0 ? pipe / direct : 0);
  std::printf("  socat -b 65536        %8.2f  %.2f\n", socat64, direct > 0 ? socat64 / direct : 0);
  std::printf("  socat                 %8.2f  %.2f\n", socat, direct > 0 ? socat / direct : 0);
  std::printf("relay_pipe / socat -b 65536 = %.2f (goal >= 1.0)\n", socat64 > 0 ? pipe / socat64 : 0);

  stop(s1);
  stop(s2);
  stop(server);
  ioc.stop();
  io.join();
  return 0;
}
