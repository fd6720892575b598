// Sealed 200 KB video frames from a host over loopback through the whole
// session (frame reader, open, decode, viewer, output channel) to the page's
// receiver, against the anchor: raw read() of the same bytes, each frame into
// a vector of its own, plus crypto_secretbox_open_easy per frame. Five
// rounds, each timing the anchor and the session in turn; reports the
// ratio's median, least and greatest (goal: session >= 0.9 x anchor), and
// the reading threads' CPU per byte (anchor / session), which other load on
// a shared machine sways less than the times. Pin it to two cores
// (`taskset -c 4,5`) on a shared machine.
//
// Both runs are fed by the same host: it writes from one set of frame
// buffers that every round seals again in place (the session's frames under
// its session key), and a pass before the first round has the kernel read
// them once. A host writing from memory just allocated pays for the
// kernel's first read of every page (a tenth of loopback's speed on a
// virtual machine here), and would then set the pace instead of the reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include "rd_client/session.h"
#include "rd_core/frame.h"
#include "rd_rules/handshake.h"
#include "rd_rules/messages.h"

#include "../support/spread.h"

namespace {

using namespace pemvo;
using Clock = std::chrono::steady_clock;
namespace rp = rd_proto;
namespace rc = rd_core;

constexpr size_t kFrameBytes = 200 * 1024;
// Enough for a round to outlast the scheduling noise of a shared machine.
constexpr int kFrames = 1000;

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
std::vector<uint8_t> read_frame(int fd) {
  uint8_t h[4] = {};
  read_exact(fd, h, 1);
  const size_t len = (h[0] & 3u) + 1;
  if (len > 1) read_exact(fd, h + 1, len - 1);
  uint32_t v = 0;
  for (size_t i = 0; i < len; ++i) v |= uint32_t{h[i]} << (8 * i);
  std::vector<uint8_t> p(v >> 2);
  read_exact(fd, p.data(), p.size());
  return p;
}

// CPU seconds a thread has used, by its clock.
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
clockid_t own_cpu_clock() {
  clockid_t c{};
  pthread_getcpuclockid(pthread_self(), &c);
  return c;
}

// One timed run: seconds, and the share of a CPU the reading thread used.
struct Timed {
  double seconds = 0;
  double reader_cpu = 0;
};

using Frames = std::vector<std::vector<uint8_t>>;

// The host's frames, sealed in order under `key`, each with its header,
// written over `out`'s buffers (kept, not replaced, so their pages stay the
// ones the kernel has read before).
void seal_frames(const rc::Key32& key, Frames& out) {
  rc::FrameKey send(key);
  std::vector<uint8_t> picture(kFrameBytes);
  randombytes_buf(picture.data(), picture.size());
  out.resize(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    auto m = rd_rules::video_frame_message(picture, i == 0, i, 0, rc::VideoCodec::H264);
    const auto sealed = *rc::encode_frame(rc::seal_frame(send, rp::encode_message(m)));
    out[i].assign(sealed.begin(), sealed.end());
  }
}

// Seconds for the anchor to read and open every frame.
Timed anchor_seconds(const Frames& frames, const rc::Key32& key) {
  Listener l;
  const int w = connect_to(l.port);
  const int r = ::accept(l.fd, nullptr, nullptr);
  std::atomic<Clock::time_point> start{};
  std::thread writer([&] {
    pthread_setname_np(pthread_self(), "anchor-host");
    start = Clock::now();
    for (const auto& f : frames) write_all(w, f.data(), f.size());
  });
  std::vector<uint8_t> plain(kFrameBytes + 1024);
  const clockid_t me = own_cpu_clock();
  const double cpu0 = cpu_seconds(me);
  for (uint64_t counter = 1; counter <= frames.size(); ++counter) {
    auto sealed = read_frame(r);
    const auto nonce = rc::frame_nonce(counter);
    if (crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce.data(), key.data()) != 0) {
      std::abort();
    }
  }
  const double s = std::chrono::duration<double>(Clock::now() - start.load()).count();
  const double cpu = cpu_seconds(me) - cpu0;
  writer.join();
  ::close(w);
  ::close(r);
  return {s, cpu / s};
}

// Seconds from the host's first frame until the page has taken the last.
// The host seals its frames into `frames`.
Timed session_seconds(Frames& frames) {
  auto server = rc::generate_signing_key();
  auto host = rc::generate_signing_key();
  const std::string id = "123456789";
  Listener l;
  base::Runtime rt;
  rd_client::TcpSocket s(rt.executor());
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), l.port));
  const int h = ::accept(l.fd, nullptr, nullptr);
  rd_client::PeerConnection peer{rd_client::own_socket(std::move(s)),
                                 rd_rules::sign_id_pk(server, id, host.public_key()), "direct"};
  rd_viewer::ViewerConfig cfg;
  cfg.peer_id = id;
  cfg.key = rc::encode_base64(server.public_key());
  auto [in_tx, in_rx] = base::channel<rd_client::SessionInput>(64);
  auto [out_tx, out_rx] = base::channel<rd_client::SessionOutput>(64);

  std::atomic<Clock::time_point> start{};
  std::atomic<bool> ready{false};
  std::atomic<clockid_t> session_clock{};
  std::atomic<bool> session_known{false};
  std::atomic<double> session_cpu0{0};
  std::thread host_thread([&] {
    pthread_setname_np(pthread_self(), "host");
    auto eph = rc::EphemeralKey::generate();
    auto signed_id = *rc::encode_frame(rp::encode_message(rd_rules::host_signed_id_message(host, id, eph)));
    write_all(h, signed_id.data(), signed_id.size());
    auto answer = read_frame(h);
    auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(answer));
    auto outcome = rd_rules::host_accept_key(std::move(*m), eph);
    seal_frames(*outcome->session_key, frames);
    ready = true;
    while (!session_known) std::this_thread::yield();
    session_cpu0 = cpu_seconds(session_clock);
    start = Clock::now();
    for (const auto& f : frames) write_all(h, f.data(), f.size());
  });
  std::thread session([&, in_rx = std::move(in_rx), out_tx = std::move(out_tx)]() mutable {
    pthread_setname_np(pthread_self(), "session");
    session_clock = own_cpu_clock();
    session_known = true;
    rt.block_on(rd_client::drive_session(std::move(cfg), std::move(peer), std::move(in_rx), std::move(out_tx)));
  });
  // The page: a task that awaits each output, as the event pump does.
  Clock::time_point end;
  base::Runtime page;
  page.block_on([&, &out_rx = out_rx]() -> base::Task<void> {
    int got = 0;
    while (got < kFrames) {
      auto o = co_await out_rx.receive();
      if (!o) break;
      if (std::holds_alternative<rd_client::output::Video>(*o)) ++got;
    }
    end = Clock::now();
  }());
  const double cpu = cpu_seconds(session_clock) - session_cpu0;
  host_thread.join();
  { auto gone = std::move(in_tx); }
  session.join();
  ::close(h);
  const double secs = std::chrono::duration<double>(end - start.load()).count();
  return {secs, cpu / secs};
}

void BM_SealedVideoThroughSession(benchmark::State& state) {
  rc::Key32 key;
  randombytes_buf(key.data(), key.size());
  Frames frames;
  seal_frames(key, frames);
  (void)anchor_seconds(frames, key);  // the kernel's first read of the buffers
  const double mb = double(kFrames) * kFrameBytes / 1e6;
  std::vector<double> anchor, ours, ratio, anchor_cpu, ours_cpu, cpu_ratio;
  for (auto _ : state) {
    seal_frames(key, frames);
    const Timed a = anchor_seconds(frames, key);
    const Timed o = session_seconds(frames);
    anchor.push_back(mb / a.seconds);
    ours.push_back(mb / o.seconds);
    ratio.push_back(a.seconds / o.seconds);
    anchor_cpu.push_back(a.reader_cpu);
    ours_cpu.push_back(o.reader_cpu);
    // The same bytes in both: the reading threads' CPU seconds compare per byte.
    if (o.reader_cpu > 0) cpu_ratio.push_back((a.reader_cpu * a.seconds) / (o.reader_cpu * o.seconds));
  }
  state.counters["anchor_MBps"] = bench::spread_of(anchor).median;
  state.counters["session_MBps"] = bench::spread_of(ours).median;
  const auto r = bench::spread_of(ratio);
  state.counters["ratio"] = r.median;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_max"] = r.max;
  std::printf("sealed 200 KB frames, session / raw read + open: %s (goal >= 0.9)\n",
              bench::spread_text(r).c_str());
  // A reader near 1.00 is held back by its own work, one well below it by
  // waiting (for the host, the page or a CPU).
  std::printf("  reading thread busy (share of one CPU, median): anchor %.2f, session %.2f\n",
              bench::spread_of(anchor_cpu).median, bench::spread_of(ours_cpu).median);
  // Less swayed by other load than the times: what each reader spends per byte.
  std::printf("  reading thread CPU per byte, anchor / session: %s\n",
              bench::spread_text(bench::spread_of(cpu_ratio)).c_str());
}
BENCHMARK(BM_SealedVideoThroughSession)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A page input's way to the host socket while the host streams sealed
// 200 KB frames at 60 per second and the page drains them (goal: p99
// within 5 ms).
void BM_InputLatencyWhileStreaming(benchmark::State& state) {
  constexpr int kInputs = 200;
  std::vector<double> latencies;
  for (auto _ : state) {
    auto server = rc::generate_signing_key();
    auto host = rc::generate_signing_key();
    const std::string id = "123456789";
    Listener l;
    base::Runtime rt;
    rd_client::TcpSocket s(rt.executor());
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), l.port));
    s.set_option(boost::asio::ip::tcp::no_delay(true));  // as the road leaves every stream
    const int h = ::accept(l.fd, nullptr, nullptr);
    rd_client::PeerConnection peer{rd_client::own_socket(std::move(s)),
                                   rd_rules::sign_id_pk(server, id, host.public_key()), "direct"};
    rd_viewer::ViewerConfig cfg;
    cfg.peer_id = id;
    cfg.key = rc::encode_base64(server.public_key());
    auto [in_tx, in_rx] = base::channel<rd_client::SessionInput>(64);
    auto [out_tx, out_rx] = base::channel<rd_client::SessionOutput>(64);
    std::thread session([&, in_rx = std::move(in_rx), out_tx = std::move(out_tx)]() mutable {
      rt.block_on(rd_client::drive_session(std::move(cfg), std::move(peer), std::move(in_rx), std::move(out_tx)));
    });
    std::thread page([&, out_rx = std::move(out_rx)]() mutable {
      base::Runtime prt;
      prt.block_on([&]() -> base::Task<void> {
        while (co_await out_rx.receive()) {
        }
      }());
    });

    // Handshake, then a Hash so that passwords go out as login requests.
    auto eph = rc::EphemeralKey::generate();
    auto first = *rc::encode_frame(rp::encode_message(rd_rules::host_signed_id_message(host, id, eph)));
    write_all(h, first.data(), first.size());
    auto answer = read_frame(h);
    auto m = rp::decode_message<rp::Message>(std::span<const uint8_t>(answer));
    const rc::Key32 key = *rd_rules::host_accept_key(std::move(*m), eph)->session_key;
    rc::FrameKey send(key), recv(key);
    rp::Hash hash;
    hash.salt = "s";
    hash.challenge = "c";
    rp::Message hm;
    hm.set_hash(hash);
    auto hf = *rc::encode_frame(rc::seal_frame(send, rp::encode_message(hm)));
    write_all(h, hf.data(), hf.size());
    (void)rc::open_frame(recv, read_frame(h));  // the login request without a password

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<uint8_t> picture(kFrameBytes, 0x33);
    std::thread streamer([&] {
      auto next = Clock::now();
      for (int i = 0; !stop; ++i) {
        auto vm = rd_rules::video_frame_message(picture, i % 60 == 0, i, 0, rc::VideoCodec::H264);
        std::vector<uint8_t> f;
        {
          std::lock_guard lk(mu);
          f = *rc::encode_frame(rc::seal_frame(send, rp::encode_message(vm)));
        }
        if (!write_all(h, f.data(), f.size())) break;
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
      }
    });
    std::vector<Clock::time_point> sent(kInputs);
    std::thread reader([&] {
      for (int got = 0; got < kInputs;) {
        auto f = read_frame(h);
        const auto at = Clock::now();
        if (f.empty()) break;
        if (rc::open_frame(recv, f).ok()) {
          latencies.push_back(std::chrono::duration<double, std::milli>(at - sent[got]).count());
          ++got;
        }
      }
    });
    for (int i = 0; i < kInputs; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sent[i] = Clock::now();
      (void)in_tx.try_send(rd_client::SessionInput(rd_client::input::Password{"pw"}));
    }
    reader.join();
    stop = true;
    streamer.join();
    { auto gone = std::move(in_tx); }
    session.join();
    ::shutdown(h, SHUT_RDWR);
    page.join();
    ::close(h);
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["max_ms"] = latencies.back();
}
BENCHMARK(BM_InputLatencyWhileStreaming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory while the page has stopped taking outputs and the host
// keeps sending 1 MiB frames for state.range(0) seconds (goal: growth at
// most 80 MiB; the queue holds at most 64 MiB plus one frame).
size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_QueuedMemoryWithPageStopped(benchmark::State& state) {
  double growth = 0;
  for (auto _ : state) {
    const size_t before = rss_bytes();
    Listener l;
    base::Runtime rt;
    rd_client::TcpSocket s(rt.executor());
    s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), l.port));
    const int h = ::accept(l.fd, nullptr, nullptr);
    rd_client::PeerConnection peer{rd_client::own_socket(std::move(s)), {}, "direct"};
    rd_viewer::ViewerConfig cfg;
    cfg.peer_id = "123456789";
    auto [in_tx, in_rx] = base::channel<rd_client::SessionInput>(64);
    auto [out_tx, out_rx] = base::channel<rd_client::SessionOutput>(64);
    std::thread session([&, in_rx = std::move(in_rx), out_tx = std::move(out_tx)]() mutable {
      rt.block_on(rd_client::drive_session(std::move(cfg), std::move(peer), std::move(in_rx), std::move(out_tx)));
    });
    const auto frame = *rc::encode_frame(rp::encode_message(
        rd_rules::video_frame_message(std::vector<uint8_t>(1 << 20, 0x44), false, 0, 0, rc::VideoCodec::H264)));
    const auto until = Clock::now() + std::chrono::seconds(state.range(0));
    std::atomic<bool> stop{false};
    std::thread host([&] {
      // Non-blocking sends, so the host stops at the deadline even when the
      // session no longer reads.
      while (!stop) {
        size_t at = 0;
        while (at < frame.size() && !stop) {
          const ssize_t w = ::send(h, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w > 0) {
            at += static_cast<size_t>(w);
          } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      }
    });
    std::this_thread::sleep_until(until);
    const size_t after = rss_bytes();
    growth = std::max(growth, double(after > before ? after - before : 0) / double(1 << 20));
    state.counters["queued_items"] = double(out_rx.size());
    stop = true;
    host.join();
    { auto gone = std::move(in_tx); }
    { auto gone = std::move(out_rx); }
    ::shutdown(h, SHUT_RDWR);
    session.join();
    ::close(h);
  }
  state.counters["rss_growth_MiB"] = growth;
}
BENCHMARK(BM_QueuedMemoryWithPageStopped)->Arg(30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
