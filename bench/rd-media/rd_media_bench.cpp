// Media benchmarks side by side with what a user would pick instead:
//   BGRA → NV12 at 1080p            vs libyuv ARGBToNV12
//   H.264 1080p desktop content     vs openh264 with its default settings
//                                   and libx264 ultrafast/zerolatency (in
//                                   this process, one thread as ours, timed
//                                   around its encode calls alone: no process
//                                   start, no file read)
//   AV1 1280×720                    vs the rav1e CLI at speed 10 and
//                                   SvtAv1EncApp's fastest preset
//   host pace at 30 fps under Xvfb with the screen changing twice per
//   frame period: pictures handed over per second (goal 30.3)
//   capture → packet latency at 30 fps under Xvfb (drawing returned → packet
//   handed over), p50 and p95, alone and beside a second session's stream
//   of the same display (goal: p95 under 20 ms with the second one)
// Prints ratios (ours / theirs for time, theirs / ours for speed).
#include <libyuv/convert_from_argb.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/async.h"
#include "platform/h264_encoder.h"
#include "rd_host/av1_encoder.h"
#include "rd_host/color.h"
#include "rd_host/video.h"
#include "rd_host/worker_pool.h"
#include "test_support/process.h"
#include "test_support/video.h"
#include "test_support/x_server.h"

#include "../support/capture_latency.h"
#include "x264_anchor.h"

using namespace pemvo;
using Clock = std::chrono::steady_clock;

namespace {

// Runs `fn` once and returns the wall time in seconds. The steady clock is unaffected by changes
// to the system time.
double seconds_of(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of `rounds` runs of `iters` calls, in milliseconds per call.
double best_ms(int rounds, int iters, const std::function<void()>& fn) {
  // The start value is larger than any real timing, so the first round replaces it. Taking the
  // least round drops those slowed by other load. Thirty calls in 0.06 s give 0.06 * 1000 / 30 = 2
  // ms per call.
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    best = std::min(best, seconds_of([&] {
                      for (int i = 0; i < iters; ++i) fn();
                    }) * 1000 / iters);
  }
  return best;
}

// Turns picture `n` of the synthetic desktop into BGRA. `w` and `h` must be even: the chroma
// planes are indexed with a row length of w / 2, and an odd width would make the last column read
// from the next chroma row.
platform::CapturedFrame desktop_bgra(uint32_t w, uint32_t h, uint32_t n) {
  auto yuv = test_support::synthetic_desktop(w, h, n);
  platform::CapturedFrame f;
  f.width = w;
  f.height = h;
  f.bgra = true;
  f.data.resize(size_t{w} * h * 4);
  // A rough inverse of the luma/chroma so the picture has desktop-like colours.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Signed arithmetic, because chroma below 128 and luma below 16 give negative differences.
      const int Y = yuv.y[size_t{y} * w + x] - 16;
      const int U = yuv.u[size_t{y / 2} * (w / 2) + x / 2] - 128;
      const int V = yuv.v[size_t{y / 2} * (w / 2) + x / 2] - 128;
      // Without the clamp, the cast to a byte would wrap a slightly too bright value round to a
      // dark one.
      auto c = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
      uint8_t* p = &f.data[(size_t{y} * w + x) * 4];
      // Fixed point with 8 fraction bits; the 128 rounds. White with neutral chroma has Y = 235 -
      // 16 = 219, so (298 * 219 + 128) >> 8 = 255. Index 2 is red and index 0 blue, the byte order
      // of BGRA.
      p[2] = c((298 * Y + 409 * V + 128) >> 8);
      p[1] = c((298 * Y - 100 * U - 208 * V + 128) >> 8);
      p[0] = c((298 * Y + 516 * U + 128) >> 8);
      p[3] = 255;
    }
  }
  return f;
}

void bench_nv12() {
  const uint32_t w = 1920, h = 1080;
  auto frame = desktop_bgra(w, h, 0);
  rd_host::WorkerPool pool;
  std::vector<uint8_t> out;
  // The video loop reuses its output buffer, as libyuv's caller does here.
  const double ours_pool =
      best_ms(5, 30, [&] { rd_host::to_nv12_into(frame, 1, w, h, &pool, out); });
  // The null pool makes this the like-for-like figure against libyuv, which also runs on one
  // thread.
  const double ours_one =
      best_ms(5, 10, [&] { rd_host::to_nv12_into(frame, 1, w, h, nullptr, out); });
  // Here each call returns a new buffer that replaces `out`, so the cost of getting it is part of
  // the time.
  const double ours_fresh = best_ms(5, 10, [&] { out = rd_host::to_nv12(frame, 1, w, h, &pool); });
  // NV12 has a full luma plane and a half-size plane of interleaved U and V: 2,073,600 and
  // 1,036,800 bytes here. A chroma row holds w / 2 pairs, hence the stride of `w` for both planes.
  std::vector<uint8_t> y(size_t{w} * h), uv(size_t{w} * h / 2);
  const double yuv = best_ms(5, 30, [&] {
    // libyuv names ARGB by the little-endian word, so in memory its bytes are B, G, R, A, the same
    // as `frame`.
    libyuv::ARGBToNV12(frame.data.data(), int(w) * 4, y.data(), int(w), uv.data(), int(w),
                       int(w), int(h));
  });
  fmt::print("BGRA→NV12 1920x1080: ours {:.2f} ms on {} threads, {:.2f} ms on one thread, "
             "{:.2f} ms into a fresh buffer; libyuv ARGBToNV12 {:.2f} ms (one thread)\n",
             ours_pool, pool.size(), ours_one, ours_fresh, yuv);
  // These are ratios of times, so a value below 1 means ours is faster. The speed ratios of the
  // encoder benchmarks read the other way.
  fmt::print("  ratio ours(pool)/libyuv = {:.2f}x, ours(one thread)/libyuv = {:.2f}x\n",
             ours_pool / yuv, ours_one / yuv);
}

// `fps` is how fast pictures were encoded; `kbps` is the stream's bit rate when played at 30 fps,
// independent of the encoding speed.
struct Rate {
  double fps = 0;
  double kbps = 0;
};

// Sets only the base parameters and leaves the rest to openh264. `pics` must not be empty and its
// pictures must share one size, since the first one configures the encoder.
Rate openh264_defaults(const std::vector<test_support::YuvPicture>& pics, uint32_t kbps) {
  ISVCEncoder* enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  int lvl = WELS_LOG_ERROR;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &lvl);
  SEncParamBase p{};
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.fMaxFrameRate = 30;
  p.iPicWidth = int(pics[0].width);
  p.iPicHeight = int(pics[0].height);
  // openh264 takes bits per second: 6098 kbps becomes 6,098,000.
  p.iTargetBitrate = int(kbps * 1000);
  enc->Initialize(&p);
  size_t bytes = 0;
  const double secs = seconds_of([&] {
    for (size_t i = 0; i < pics.size(); ++i) {
      SSourcePicture pic{};
      pic.iColorFormat = videoFormatI420;
      pic.iPicWidth = p.iPicWidth;
      pic.iPicHeight = p.iPicHeight;
      pic.iStride[0] = p.iPicWidth;
      pic.iStride[1] = pic.iStride[2] = p.iPicWidth / 2;
      // The struct wants mutable pointers, hence the casts; the planes are passed in place, so no
      // copy is timed.
      pic.pData[0] = const_cast<uint8_t*>(pics[i].y.data());
      pic.pData[1] = const_cast<uint8_t*>(pics[i].u.data());
      pic.pData[2] = const_cast<uint8_t*>(pics[i].v.data());
      // Timestamps are in milliseconds, 33 apart to match the nominal 30 fps.
      pic.uiTimeStamp = int64_t(i) * 33;
      SFrameBSInfo info{};
      enc->EncodeFrame(&pic, &info);
      // The frame info gives lengths per NAL unit, so the size is summed over the layers. `info`
      // starts zeroed, so a picture that yields no layers adds nothing.
      for (int l = 0; l < info.iLayerNum; ++l) {
        for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) {
          bytes += size_t(info.sLayerInfo[l].pNalLengthInByte[n]);
        }
      }
    }
  });
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  // The rate is taken over playing time: 90 pictures last 3 s, so 2,286,750 bytes give 2,286,750 *
  // 8 / 1000 / 3 = 6098 kbps.
  return {pics.size() / secs, bytes * 8.0 / 1000 / (pics.size() / 30.0)};
}

void bench_h264() {
  const uint32_t w = 1920, h = 1080, frames = 90, kbps = 6098;
  std::vector<test_support::YuvPicture> pics;
  for (uint32_t n = 0; n < frames; ++n) pics.push_back(test_support::synthetic_desktop(w, h, n));
  // Each encoder's input layout is prepared before its clock starts, so conversion does not count
  // as encoding time.
  std::vector<std::vector<uint8_t>> nv12;
  for (auto& p : pics) nv12.push_back(p.nv12());

  auto enc = platform::h264_open(w, h, 30, kbps);
  if (!enc.ok()) {
    fmt::print("H.264: {}\n", enc.error().report());
    return;
  }
  size_t bytes = 0;
  const double secs = seconds_of([&] {
    for (uint32_t n = 0; n < frames; ++n) {
      auto out = (*enc)->encode(nv12[n], n == 0);
      for (auto& p : *out) bytes += p.data.size();
    }
  });
  Rate ours{frames / secs, bytes * 8.0 / 1000 / (frames / 30.0)};
  Rate def = openh264_defaults(pics, kbps);
  fmt::print("H.264 1920x1080 desktop, target {} kbps at 30 fps, {} pictures:\n", kbps, frames);
  fmt::print("  ours (real time, CBR)         {:7.1f} fps {:8.0f} kbps\n", ours.fps, ours.kbps);
  fmt::print("  openh264 default settings     {:7.1f} fps {:8.0f} kbps  (speed ours/theirs {:.2f}x)\n",
             def.fps, def.kbps, ours.fps / def.fps);

  std::vector<std::vector<uint8_t>> i420;
  for (auto& p : pics) i420.push_back(p.i420());
  const bench::X264Rate x = bench::x264_encode_rate(i420, w, h, 30, kbps);
  // A rate of zero marks a refused set-up; testing it also keeps the speed ratio from dividing by
  // zero.
  if (x.fps > 0) {
    fmt::print("  libx264 ultrafast/zerolatency, 1 thread (encode calls alone) "
               "{:7.1f} fps {:8.0f} kbps  (speed ours/theirs {:.2f}x)\n",
               x.fps, x.kbps, ours.fps / x.fps);
  } else {
    fmt::print("  libx264 refused {}x{}\n", w, h);
  }
}

// Encodes with our encoder first, then gives the same pictures to the command-line encoders
// through a file in `dir`. If ours does not open, the others are skipped, as their ratios need its
// speed.
void bench_av1(const std::filesystem::path& dir) {
  const uint32_t w = 1280, h = 720, frames = 30;
  std::vector<test_support::YuvPicture> pics;
  for (uint32_t n = 0; n < frames; ++n) pics.push_back(test_support::synthetic_desktop(w, h, n));
  auto enc = rd_host::Av1Encoder::open(w, h, 2500);
  if (!enc.ok()) {
    fmt::print("AV1: {}\n", enc.error().report());
    return;
  }
  size_t packets = 0;
  const double secs = seconds_of([&] {
    for (uint32_t n = 0; n < frames; ++n) {
      auto out = (*enc)->encode(pics[n].y, pics[n].u, pics[n].v, n == 0);
      packets += out->size();
    }
    while ((*enc)->output_lags()) packets += (*enc)->resubmit_last()->size();
  });
  const double ours = frames / secs;
  fmt::print("AV1 1280x720 desktop, 2500 kbps, {} pictures: ours {:.1f} fps ({} threads, {} packets)\n",
             frames, ours, (*enc)->threads(), packets);

  const auto y4m = dir / "desktop720.y4m";
  {
    // The inner scope closes the stream, so the whole file is written out before another process
    // reads it.
    std::ofstream out(y4m, std::ios::binary);
    out << fmt::format("YUV4MPEG2 W{} H{} F30:1 Ip A1:1 C420jpeg\n", w, h);
    for (auto& p : pics) {
      out << "FRAME\n";
      auto b = p.i420();
      // Each FRAME line is followed by one raw picture of w * h * 3 / 2 bytes, 1,382,400 at this
      // size.
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
  }
  if (test_support::have_program("rav1e")) {
    test_support::CommandOutput r;
    const double s = seconds_of([&] {
      // rav1e gets the thread count our encoder reports, and the same bit rate. The time also
      // covers reading the y4m file and writing the output.
      auto res = test_support::run_command({"rav1e", "-y", "-s", "10", "--low-latency",
                                            "--bitrate", "2500", "--threads",
                                            std::to_string((*enc)->threads()), "-o",
                                            (dir / "cli.ivf").string(), y4m.string()});
      if (res.ok()) r = *res;
    });
    if (r.exit_code == 0) {
      fmt::print("  rav1e CLI speed 10 (process incl. start-up) {:.1f} fps  (speed ours/theirs {:.2f}x)\n",
                 frames / s, ours / (frames / s));
    } else {
      fmt::print("  rav1e CLI failed: {}\n", r.err.substr(0, 300));
    }
  } else {
    fmt::print("  rav1e CLI not installed (Debian package rav1e)\n");
  }
  if (test_support::have_program("SvtAv1EncApp")) {
    test_support::CommandOutput r;
    const double s = seconds_of([&] {
      // Unlike the rav1e run, no thread count is passed, so this ratio does not compare equal
      // numbers of threads.
      auto res = test_support::run_command({"SvtAv1EncApp", "-i", y4m.string(), "--preset", "12",
                                            "--rc", "2", "--tbr", "2500", "-b",
                                            (dir / "svt.ivf").string()});
      if (res.ok()) r = *res;
    });
    if (r.exit_code == 0) {
      fmt::print("  SvtAv1EncApp preset 12 (process incl. start-up) {:.1f} fps  (speed ours/theirs {:.2f}x)\n",
                 frames / s, ours / (frames / s));
    } else {
      fmt::print("  SvtAv1EncApp failed: {}\n", r.err.substr(0, 300));
    }
  } else {
    fmt::print("  SvtAv1EncApp not installed (Debian package svt-av1)\n");
  }
}

// Another session's video of `display`, its packets taken at once as a fast
// controller takes them, while it lives.
class SecondStream {
 public:
  SecondStream(const std::string& display, std::shared_ptr<rd_host::SharedCaptures> shared)
      : stream_(display, std::move(shared)) {
    drain_ = std::thread([this] {
      while (draining_) (void)stream_.packets.receive_for(std::chrono::milliseconds(50));
    });
  }
  // The thread uses `stream_`, so it must be joined before the members go. It sees the flag once
  // its current wait ends, after 50 ms at the latest if no packet comes.
  ~SecondStream() {
    draining_ = false;
    drain_.join();
  }

 private:
  bench::HostStream stream_;
  std::atomic<bool> draining_{true};
  std::thread drain_;
};

void bench_latency() {
  auto server = test_support::XServer::start_xvfb({1920, 1080, true});
  if (!server.ok()) {
    fmt::print("latency: no Xvfb: {}\n", server.error().report());
    return;
  }
  // Measured before the second stream exists, as the baseline for the ratio printed below.
  const auto alone = bench::capture_to_packet_ms((*server)->display(), 1920, 1080, 90);
  std::vector<double> beside;
  {
    // Two sessions of one host: they share the display's capture.
    const auto shared = rd_host::shared_captures({(*server)->display()});
    SecondStream second((*server)->display(), shared);
    beside = bench::capture_to_packet_ms((*server)->display(), 1920, 1080, 90, shared);
  }
  // Guards the percentile lookups, which need at least one sample.
  if (alone.empty() || beside.empty()) return;
  // Both pick by position and so rely on ascending samples. With 90 of them, p50 is index 45 and
  // p95 is index 90 * 95 / 100 = 85.
  const auto p50 = [](const std::vector<double>& ms) { return ms[ms.size() / 2]; };
  const auto p95 = [](const std::vector<double>& ms) { return ms[ms.size() * 95 / 100]; };
  fmt::print("capture → packet latency 1920x1080 H.264 at 30 fps under Xvfb (one frame period is 33 ms):\n"
             "  one session ({} changes): p50 {:.1f} ms, p95 {:.1f} ms\n"
             "  beside a second session ({} changes): p50 {:.1f} ms, p95 {:.1f} ms "
             "(goal p95 < 20 ms; {:.2f}x the lone session's p95)\n",
             alone.size(), p50(alone), p95(alone), beside.size(), p50(beside), p95(beside),
             p95(beside) / p95(alone));
}

}  // namespace

// The host's own frame rate, without a controller: pictures handed over a
// second while the screen changes twice per frame period (at 30 fps the
// goal is the pace of one picture per 33 ms, 30.3 a second).
void bench_pace() {
  auto server = test_support::XServer::start_xvfb({1920, 1080, true});
  if (!server.ok()) {
    fmt::print("pace: no Xvfb: {}\n", server.error().report());
    return;
  }
  auto painter = test_support::XPainter::connect((*server)->display());
  if (!painter.ok()) return;
  std::atomic<bool> stop{false};
  // Painting starts before the stream opens, so the screen is already changing when capture
  // begins. The thread borrows `painter` and `stop` by reference and must be joined before they
  // go.
  std::thread paint([&] {
    auto next = Clock::now();
    // The modulo keeps the 400x300 rectangle on the screen: at i = 50, x is 1850 % 1520 = 330 and
    // y is 1150 % 780 = 370.
    for (int i = 0; !stop; ++i) {
      (void)(*painter)->fill((i * 37) % (1920 - 400), (i * 23) % (1080 - 300), 400, 300, 0x204060 + uint32_t(i % 40) * 0x040302);
      // Adding to a fixed schedule, instead of sleeping a set time after each fill, keeps the
      // drawing time from stretching the 16.5 ms period.
      next += std::chrono::microseconds(16500);
      std::this_thread::sleep_until(next);
    }
  });
  bench::HostStream stream((*server)->display());
  auto& packets = stream.packets;
  (void)packets.receive_for(std::chrono::milliseconds(5000));
  // The clock starts after the wait for a first packet, so start-up is not measured and that
  // packet is not counted.
  const auto start = Clock::now();
  std::vector<int> per;
  int n = 0;
  for (int sec = 1; sec <= 20; ++sec) {
    int k = 0;
    // Each second ends at a deadline counted from `start`, so overruns do not add up. The short
    // wait lets the loop notice the deadline within about 5 ms even when no picture arrives.
    while (Clock::now() < start + std::chrono::seconds(sec)) {
      if (packets.receive_for(std::chrono::milliseconds(5))) ++k;
    }
    per.push_back(k);
    n += k;
  }
  fmt::print("host pace 1920x1080 H.264 at 30 fps, screen changing every 16.5 ms: {:.2f} pictures/s "
             "(goal 30.3, one per 33 ms); slowest second {}; each second: {}\n",
             n / 20.0, *std::min_element(per.begin(), per.end()), fmt::join(per, " "));
  stop = true;
  paint.join();
}

// `rd_media_bench pace` runs the pace part alone.
// `rd_media_bench latency` runs the latency part alone (for profiling).
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "pace") {
    bench_pace();
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "latency") {
    bench_latency();
    return 0;
  }
  // Holds the files of the AV1 benchmark, so it must outlive that call.
  test_support::TempDir dir;
  bench_nv12();
  bench_h264();
  bench_av1(dir.path());
  bench_latency();
  bench_pace();
  return 0;
}
