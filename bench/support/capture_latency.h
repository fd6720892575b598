// The host's own share of the screen's delay: from a drawing returning on
// an X display to the video loop handing over the packet that carries it.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "platform/h264_encoder.h"
#include "platform/screen_capture.h"
#include "rd_host/color.h"
#include "rd_host/video.h"
#include "rd_host/worker_pool.h"
#include "test_support/x_server.h"

namespace pemvo::bench {

// One H.264 stream of `display` as the host sends it, its loop on a thread
// of its own while it lives; its packets wait in `packets`. Streams given
// the same `shared` share the display's capture, as the host's sessions do.
class HostStream {
 public:
  explicit HostStream(const std::string& display, std::shared_ptr<rd_host::SharedCaptures> shared = nullptr) {
    s_.codec = rd_host::VideoCodec::H264;
    auto [tx, rx] = base::thread_bridge<rd_host::EncodedPacket>(4);
    packets = std::move(rx);
    s_.sink = rd_host::video_sink_into(std::move(tx));
    s_.flags = std::make_shared<rd_host::StreamFlags>();
    s_.settings = std::make_shared<rd_host::VideoSettings>(s_.codec);
    s_.backends = rd_host::default_video_backends({display}, std::move(shared));
    loop_ = std::thread([this] { (void)rd_host::video_loop(s_); });
  }
  ~HostStream() {
    s_.flags->stop = true;
    packets = {};
    loop_.join();
  }

  base::Receiver<rd_host::EncodedPacket> packets;

 private:
  rd_host::VideoStream s_;
  std::thread loop_;
};

// Milliseconds, sorted, for `changes` drawings at 30 per second on `display`
// (`width`×`height`), H.264 as the host sends it; empty when the display
// cannot be opened. Streams given the same `shared` share the display's
// capture, as the host's sessions do.
inline std::vector<double> capture_to_packet_ms(const std::string& display, uint32_t width, uint32_t height,
                                                int changes,
                                                std::shared_ptr<rd_host::SharedCaptures> shared = nullptr) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  auto painter = test_support::XPainter::connect(display);
  if (!painter.ok()) return {};
  (void)(*painter)->fill(0, 0, width, height, 0xe0e0e0);
  HostStream stream(display, std::move(shared));
  auto& packets = stream.packets;
  (void)packets.receive_for(5000ms);  // the first key frame
  std::vector<double> ms;
  for (int i = 0; i < changes; ++i) {
    (void)(*painter)->fill(100 + (i * 13) % (width - 420), 100 + (i * 7) % (height - 280), 200, 120,
                           i % 2 ? 0x3050c0 : 0xc05030);
    const auto t0 = Clock::now();  // the drawing has returned
    // Drawing that lands while a picture is being encoded can take two
    // packets; the first one after the drawing is the one that counts.
    auto p = packets.receive_for(2000ms);
    if (!p) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    while (packets.receive_for(10ms)) {
    }
    std::this_thread::sleep_for(33ms);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

// The host's share split into its steps, milliseconds for each of
// `changes` drawings, the steps run one after the other as the video loop
// runs them for a 1080p screen with H.264: from the drawing's return to the
// report of the change, the read of the changed rows from the display
// server, their conversion to NV12 and the encoding. Empty when the display
// or the encoder cannot be opened.
struct HostSteps {
  std::vector<double> report, read, convert, encode;
};
inline HostSteps host_steps_ms(const std::string& display, uint32_t width, uint32_t height, int changes) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  HostSteps out;
  auto painter = test_support::XPainter::connect(display);
  auto capturer = platform::open_change_capturer({display}, 0);
  auto encoder = platform::h264_open(width, height, 30, rd_host::h264_kbps(width, height, 100, 100));
  if (!painter.ok() || !capturer.ok() || !encoder.ok()) return out;
  rd_host::WorkerPool pool;
  std::vector<uint8_t> nv12;
  auto first = (*capturer)->next_kept_frame(1000ms);
  if (!first.ok() || *first == nullptr) return out;
  rd_host::to_nv12_into(**first, 1, width, height, &pool, nv12);
  (void)(*encoder)->encode(nv12, true);
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (int i = 0; i < changes; ++i) {
    (void)(*painter)->fill(100 + (i * 13) % (width - 420), 100 + (i * 7) % (height - 280), 200, 120,
                           i % 2 ? 0x3050c0 : 0xc05030);
    const auto t0 = Clock::now();
    auto changed = (*capturer)->wait_for_change(1000ms);
    const auto t1 = Clock::now();
    auto picture = (*capturer)->next_kept_frame(0ms);
    const auto t2 = Clock::now();
    if (!changed.ok() || !*changed || !picture.ok() || *picture == nullptr) break;
    const platform::CapturedFrame& p = **picture;
    if (p.changed_rows) {
      rd_host::update_nv12_into(p, 1, width, height, *p.changed_rows, &pool, nv12);
    } else {
      rd_host::to_nv12_into(p, 1, width, height, &pool, nv12);
    }
    const auto t3 = Clock::now();
    if (!(*encoder)->encode(nv12, false).ok()) break;
    const auto t4 = Clock::now();
    out.report.push_back(ms(t0, t1));
    out.read.push_back(ms(t1, t2));
    out.convert.push_back(ms(t2, t3));
    out.encode.push_back(ms(t3, t4));
    std::this_thread::sleep_for(33ms);
  }
  for (auto* v : {&out.report, &out.read, &out.convert, &out.encode}) std::sort(v->begin(), v->end());
  return out;
}

}  // namespace pemvo::bench
