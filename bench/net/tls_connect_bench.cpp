// TLS connect time on loopback: our tls_connect (TCP connect, then the
// handshake, verifying the certificate or with `insecure`) against
// `openssl s_time -new`, OpenSSL's own client making full handshakes in a
// loop, both to the same `openssl s_server` in one run. Reports the time per
// connection and ours / s_time (goal: 1.00, no measurable extra time).
//
//   net_bench [seconds per round, default 1]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "base/async.h"
#include "net/tls_stream.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"

namespace {

using namespace pemvo;
using Clock = std::chrono::steady_clock;

// Seconds per connection of sequential tls_connect calls for `seconds`.
double ours(int port, const net::TlsClientConfig& config, double seconds) {
  auto name = net::ServerName::parse("localhost");
  base::Runtime rt;
  return rt.block_on([&]() -> base::Task<double> {
    int count = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      auto stream = co_await net::tls_connect("127.0.0.1", static_cast<std::uint16_t>(port), *name, config);
      if (!stream.ok()) {
        std::fprintf(stderr, "tls_connect: %s\n", stream.error().report().c_str());
        std::exit(1);
      }
      ++count;
    }
    co_return std::chrono::duration<double>(Clock::now() - start).count() / count;
  }());
}

// Seconds per connection of `openssl s_time -new`, timed from outside (its
// own wall-clock figure is in whole seconds).
double s_time(int port, int seconds) {
  const auto start = Clock::now();
  auto out = test_support::run_command({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                                        "-new", "-time", std::to_string(seconds)});
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::smatch m;
  if (!out.ok() || !std::regex_search(out->out, m, std::regex(R"((\d+) connections in \d+ real seconds)"))) {
    std::fprintf(stderr, "s_time failed\n");
    std::exit(1);
  }
  return took / std::stod(m[1]);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
  constexpr int kRounds = 5;
  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  if (!pki.ok()) return std::fprintf(stderr, "%s\n", pki.error().report().c_str()), 1;
  auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
  if (!cert.ok()) return std::fprintf(stderr, "%s\n", cert.error().report().c_str()), 1;
  setenv("SSL_CERT_FILE", pki->ca_file().c_str(), 1);

  auto server = test_support::FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/net/tls_server.py", "--cert",
       cert->cert, "--key", cert->key, "--no-trace"});
  if (!server.ok()) return std::fprintf(stderr, "%s\n", server.error().report().c_str()), 1;
  const int port = (*server)->ready()["port"];

  auto verifying = net::tls_client_config(false, {});
  auto insecure = net::tls_client_config(true, {});
  // The three take turns, and each keeps its best round: the machine's other
  // load only ever adds time.
  double anchor = 1e9, ours_verify = 1e9, ours_insecure = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    anchor = std::min(anchor, s_time(port, seconds));
    ours_verify = std::min(ours_verify, ours(port, **verifying, seconds));
    ours_insecure = std::min(ours_insecure, ours(port, **insecure, seconds));
  }

  std::printf("TLS connect on loopback to openssl s_server, best of %d rounds of %d s "
              "(µs per connection, ratio to s_time):\n",
              kRounds, seconds);
  std::printf("  openssl s_time -new        %8.1f  1.00\n", anchor * 1e6);
  std::printf("  tls_connect (verifying)    %8.1f  %.2f\n", ours_verify * 1e6, ours_verify / anchor);
  std::printf("  tls_connect (insecure)     %8.1f  %.2f\n", ours_insecure * 1e6, ours_insecure / anchor);
  std::printf("tls_connect / s_time = %.2f verifying, %.2f insecure (goal 1.00)\n", ours_verify / anchor,
              ours_insecure / anchor);
  return 0;
}
