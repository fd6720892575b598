// The self-update's download, in one run against one `openssl s_server -WWW`
// on loopback:
//   - fetching and verifying a 256 MiB image (check_for_update, hashing as
//     it arrives, nothing kept) against `curl` of the same file plus
//     `sha256sum` of it (goal: ≤ 1.25×);
//   - the peak memory of `pemvo-agent update` applying a 512 MiB image
//     against the same command when the server offers nothing newer (goal:
//     ≤ 64 MiB above that).
//
//   update_bench [rounds, default 3]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/async.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"
#include "update/fetch.h"

namespace {

using namespace pemvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `size` bytes that no compressor shrinks, written a mebibyte at a time.
void write_image(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint64_t done = 0; done < size; done += kMiB) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kMiB));
  }
  if (!out.flush()) fail("cannot write " + path.string());
}

std::string run_ok(const std::vector<std::string>& argv) {
  auto out = test_support::run_command(argv);
  if (!out.ok() || out->exit_code != 0) fail(argv[0] + " failed: " + (out.ok() ? out->err : out.error().report()));
  return out->out;
}

// The digest as sha256sum reports it (the manifest states the file's real one).
std::string sha256sum(const fs::path& file) { return run_ok({"sha256sum", file.string()}).substr(0, 64); }

void write_manifest(const fs::path& root, const std::string& version, const fs::path& image) {
  std::ofstream(root / "dl/agent/manifest.json", std::ios::trunc)
      << R"({"version":")" << version << R"(","auto_update":true,"files":{"linux-amd64":{"size":)"
      << fs::file_size(image) << R"(,"sha256":")" << sha256sum(image) << R"("}}})";
}

double ours(const std::string& address) {
  const update::CurrentBuild running{"linux-amd64", "0.1.0", std::string(64, 'a')};
  base::Runtime rt;
  const auto start = Clock::now();
  auto r = rt.block_on(update::check_for_update({address, "", false}, running, std::nullopt, std::nullopt));
  const double took = seconds_since(start);
  if (!r.ok()) fail("check_for_update: " + r.error().report());
  if (r->kind != update::UpdateOutcome::Kind::Available) fail("the image was not accepted");
  return took;
}

// Seconds of `curl` fetching the image to nowhere, and of `sha256sum` of it.
std::pair<double, double> curl_and_sha256sum(int port, const std::string& ca, const fs::path& image) {
  auto start = Clock::now();
  run_ok({"curl", "-sSf", "--cacert", ca, "-o", "/dev/null",
          "https://localhost:" + std::to_string(port) + "/dl/agent/linux-amd64"});
  const double curl = seconds_since(start);
  start = Clock::now();
  sha256sum(image);
  return {curl, seconds_since(start)};
}

// Peak resident memory (KiB) of `exe update --config FILE`, which must succeed.
long agent_update_peak_kib(const fs::path& exe, const fs::path& config, const std::string& ca) {
  std::vector<std::string> args = {exe.string(), "update", "--config", config.string()};
  std::vector<std::string> env = {"SSL_CERT_FILE=" + ca, "NO_COLOR=1", "HOME=" + config.parent_path().string(),
                                  "PATH=/usr/bin:/bin"};
  const pid_t pid = test_support::start_process_with_env(args, env);
  if (pid < 0) fail("cannot start " + args[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("pemvo-agent update failed");
  }
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  if (!pki.ok()) fail(pki.error().report());
  auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
  if (!cert.ok()) fail(cert.error().report());
  const std::string ca = pki->ca_file().string();
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);

  const fs::path root = dir / "www";
  const fs::path image = root / "dl/agent/linux-amd64";
  fs::create_directories(image.parent_path());
  auto server = test_support::FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/net/tls_server.py", "--cert",
       cert->cert, "--key", cert->key, "--no-trace", "--root", root.string()});
  if (!server.ok()) fail(server.error().report());
  const int port = (*server)->ready()["port"];
  const std::string address = "localhost:" + std::to_string(port);

  // Download and verify: the two take turns, each keeps its best round (the
  // machine's other load only ever adds time).
  write_image(image, 256 * kMiB);
  write_manifest(root, "0.2.0", image);
  double curl = 1e9, hash = 1e9, fetch = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto [c, h] = curl_and_sha256sum(port, ca, image);
    curl = std::min(curl, c);
    hash = std::min(hash, h);
    fetch = std::min(fetch, ours(address));
  }
  const double anchor = curl + hash;
  std::printf("256 MiB image from openssl s_server -WWW on loopback, best of %d rounds:\n", rounds);
  std::printf("  curl                         %7.3f s  %6.1f MiB/s\n", curl, 256 / curl);
  std::printf("  sha256sum                    %7.3f s  %6.1f MiB/s\n", hash, 256 / hash);
  std::printf("  curl + sha256sum             %7.3f s  %6.1f MiB/s  1.00\n", anchor, 256 / anchor);
  std::printf("  check_for_update (verifying) %7.3f s  %6.1f MiB/s  %.2f\n", fetch, 256 / fetch,
              fetch / anchor);
  std::printf("fetch+verify / (curl + sha256sum) = %.2f (goal <= 1.25); / curl alone = %.2f\n",
              fetch / anchor, fetch / curl);

  // Memory of applying a 512 MiB image, against the same command with
  // nothing to fetch. Each run updates a fresh copy of the agent.
  write_image(image, 512 * kMiB);
  const fs::path config = dir / "agent.toml";
  std::ofstream(config) << "server = \"" << address << "\"\ntoken = \"t\"\n";
  auto fresh_agent = [&] {
    const fs::path exe = dir / "bin/pemvo-agent";
    fs::remove_all(exe.parent_path());
    fs::create_directories(exe.parent_path());
    fs::copy_file(PEMVO_AGENT_EXE, exe);
    return exe;
  };
  long idle = 0, applying = 0;
  for (int i = 0; i < rounds; ++i) {
    write_manifest(root, "0.1.0", image);
    idle = std::max(idle, agent_update_peak_kib(fresh_agent(), config, ca));
    write_manifest(root, "0.2.0", image);
    const fs::path exe = fresh_agent();
    applying = std::max(applying, agent_update_peak_kib(exe, config, ca));
    if (fs::file_size(exe) != 512 * kMiB) fail("the image was not installed");
  }
  const double above = static_cast<double>(applying - idle) / 1024.0;
  std::printf("pemvo-agent update, peak resident memory (worst of %d runs):\n", rounds);
  std::printf("  nothing newer offered     %8.1f MiB  1.00\n", idle / 1024.0);
  std::printf("  applying a 512 MiB image  %8.1f MiB  %.2f\n", applying / 1024.0,
              static_cast<double>(applying) / static_cast<double>(idle));
  std::printf("applying a 512 MiB image: %.1f MiB above the check alone (goal <= 64)\n", above);
  return 0;
}
