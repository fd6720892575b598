// File drop against the tools a user would pick instead, on one file
// (1 GiB, or PEMVO_FILEDROP_BENCH_MIB MiB) on the same disk:
//  - the resume check of a partial file as big as the file (the receiver's
//    block list plus the sender's resume offset) against one sha256sum;
//  - an upload by the sender over loopback TCP to the receiver against a
//    curl PUT of the same file to the same receiver, with dd conv=fsync to
//    the same disk as the ceiling.
// At the end the ratios and the process's peak memory growth during our
// upload (sender and receiver together) are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "../support/ratio_reporter.h"
#include "base/async.h"
#include "base/thread.h"
#include "filedrop/blocks.h"
#include "filedrop/receiver.h"
#include "filedrop/sender.h"
#include "rd_relay/tcp.h"
#include "test_support/process.h"

namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace pemvo;
using asio::ip::tcp;

// Both ends of a loopback upload use this: accept_loop hands one to the receiver and upload_ours
// wraps its client socket in one. io_ is built from s_, and members are initialised in declaration
// order, so s_ must stay declared before io_.
class OwnedTcp final : public rd_relay::PipeStream {
 public:
  explicit OwnedTcp(tcp::socket s) : s_(std::move(s)), io_(s_) {}
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> b) override { return io_.read_some(b); }
  asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> b) override { return io_.write_some(b); }
  asio::awaitable<base::Status> shutdown_write() override { return io_.shutdown_write(); }

 private:
  tcp::socket s_;
  rd_relay::TcpPipeStream io_;
};

struct Setup {
  test_support::TempDir dir;
  fs::path file;
  std::uint64_t size = 0;
  std::shared_ptr<filedrop::FiledropReceiver> receiver;
  asio::io_context ctx;
  // Port 0 lets the system pick a free port, and port() reads the chosen one back. The acceptor is
  // built from ctx, so ctx must stay declared above it.
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  base::OwnedThread thread;

  Setup() {
    const char* mib = std::getenv("PEMVO_FILEDROP_BENCH_MIB");
    // The shift turns MiB into bytes: the default 1024 << 20 is 1073741824. Text that is not a
    // number makes atoll return 0, which gives an empty file.
    size = static_cast<std::uint64_t>(mib ? std::atoll(mib) : 1024) << 20;
    file = dir / "source.bin";
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::uint64_t at = 0; at < size; at += chunk.size()) {
      // Only the first byte of each 64-byte group is set, to the low 8 bits of the group's index:
      // offset 128 gets 2, offset 16384 gets 256, which is stored as 0. The rest stay zero, so
      // filling costs little.
      for (size_t i = 0; i < chunk.size(); i += 64) chunk[i] = static_cast<char>((at + i) >> 6);
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    out.close();
    receiver = *filedrop::filedrop_receiver_new(dir / "inbox");
    // The loop is queued before the thread starts, so run() finds work; on an empty context it
    // would return at once and nobody would accept.
    asio::co_spawn(ctx, accept_loop(), asio::detached);
    thread = base::OwnedThread([this](const base::CancelToken&) { ctx.run(); });
  }
  ~Setup() {
    // The accept loop never finishes by itself and the thread's function ignores its cancel token,
    // so the context must be stopped before the join, which would otherwise wait forever.
    ctx.stop();
    thread.stop_and_join();
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
      auto conn = std::make_unique<OwnedTcp>(std::move(s));
      filedrop::CallerVerdict verdict = filedrop::FiledropSender{"nBench", "bench"};
      // Each connection runs as its own coroutine, so the loop goes straight back to accepting.
      // Our sender and curl get the same fixed verdict.
      asio::co_spawn(ctx, filedrop::peerapi_serve_conn(std::move(conn), std::move(verdict), receiver), asio::detached);
    }
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Called with the timer paused, so that no upload starts beside the files of the one before. If
  // the inbox cannot be opened, the error_code form yields an end iterator and the loop does
  // nothing.
  void clear_inbox() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "inbox", ec)) fs::remove(e.path(), ec);
  }
};

// Built by the first benchmark that asks, before its timed loop, so writing the source file is not
// measured. All benchmarks then share one file and one receiver until the process exits.
Setup& setup() {
  static Setup s;
  return s;
}

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
// The largest growth seen in one iteration. The mark belongs to the whole process and is not reset
// here, so only memory above every earlier peak counts: 60000 then 64000 gives 4000, and a next
// iteration that stays below 64000 adds nothing.
std::uint64_t g_upload_growth_kib = 0;

void resume_check(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto blocks = filedrop::file_block_checksums(s.file);
    // The file serves as both the partial copy and the source, so the offset must reach its full
    // size. A smaller one means that the check stopped early and its time cannot be set against
    // sha256sum's.
    auto offset = filedrop::resume_offset(s.file, *blocks);
    if (!offset.ok() || *offset != s.size) state.SkipWithError("resume check did not cover the file");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void sha256sum_anchor(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    auto r = test_support::run_command({"sha256sum", s.file.string()});
    if (!r.ok() || r->exit_code != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void upload_ours(benchmark::State& state) {
  auto& s = setup();
  filedrop::DiskWorkers workers(1);
  for (auto _ : state) {
    state.PauseTiming();
    s.clear_inbox();
    const std::uint64_t before = peak_rss_kib();
    state.ResumeTiming();
    base::Runtime rt(1);
    std::ostringstream progress;
    // The closure captures by reference and its coroutine reads those captures through it. It is a
    // temporary that lives until the end of this full expression, and block_on returns before
    // that; a closure destroyed earlier would leave the coroutine with dangling captures.
    auto sent = rt.block_on([&]() -> base::Task<base::Result<filedrop::SentFile>> {
      tcp::socket sock(co_await asio::this_coro::executor);
      const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), s.port());
      co_await sock.async_connect(ep, asio::use_awaitable);
      OwnedTcp stream(std::move(sock));
      const std::string name = "ours.bin";
      const std::string host = "bench";
      co_return co_await filedrop::send_file(stream, s.file, name, host, workers, progress);
    }());
    if (!sent.ok()) state.SkipWithError(sent.error().message().c_str());
    // The kernel keeps the high-water mark lazily, so a later reading can be
    // a little lower than an earlier one: no growth then.
    const std::uint64_t after = peak_rss_kib();
    // Both readings are unsigned, so without the test a lower second reading would wrap to a huge
    // difference and std::max would keep it.
    if (after > before) g_upload_growth_kib = std::max(g_upload_growth_kib, after - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void curl_put_anchor(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.clear_inbox();
    state.ResumeTiming();
    auto r = test_support::run_command({"curl", "-sS", "-o", "/dev/null", "-T", s.file.string(),
                                        fmt::format("http://127.0.0.1:{}/v0/put/curl.bin", s.port())});
    if (!r.ok() || r->exit_code != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void dd_ceiling(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    // conv=fsync makes dd wait until the data is on disk before it exits. The copy goes beside the
    // inbox, not into it, and each iteration overwrites it.
    auto r = test_support::run_command({"dd", "if=" + s.file.string(), "of=" + (s.dir / "dd.bin").string(), "bs=1M",
                                        "conv=fsync", "status=none"});
    if (!r.ok() || r->exit_code != 0) state.SkipWithError("dd failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

// The count and the real-time setting become part of the reported name, as in
// "upload_ours/iterations:3/real_time", which main looks up; change them in both places. Real time
// is needed because much of the work runs in other threads or child processes.
BENCHMARK(resume_check)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(sha256sum_anchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(upload_ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(curl_put_anchor)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(dd_ceiling)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  pemvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto t = [&](const char* name) { return reporter.time(std::string(name) + "/iterations:3/real_time"); };
  const double ours = t("upload_ours"), curl = t("curl_put_anchor"), dd = t("dd_ceiling");
  const double check = t("resume_check"), sha = t("sha256sum_anchor");
  // These are time ratios over the same bytes, with ours below the line, so higher is better: curl
  // at 1200 ms against ours at 1500 ms prints 0.80. The resume check below is the other way up, so
  // there lower is better.
  std::printf("upload: ours at %.2fx curl's speed (goal >= 0.8), %.2fx the dd conv=fsync ceiling\n",
              ours > 0 ? curl / ours : 0, ours > 0 ? dd / ours : 0);
  std::printf("resume check: %.2fx one sha256sum (goal <= 2.5)\n", sha > 0 ? check / sha : 0);
  std::printf("peak memory growth during our upload (sender and receiver in one process): %.1f MiB\n",
              static_cast<double>(g_upload_growth_kib) / 1024.0);
  benchmark::Shutdown();
  return 0;
}
