// The host's own share of the screen's delay: from a drawing returning on
// an X display to the video loop handing over the packet that carries it.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "rd_host/video.h"
#include "test_support/x_server.h"

namespace pemvo::bench {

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
  rd_host::VideoStream s;
  s.codec = rd_host::VideoCodec::H264;
  auto [tx, packets] = base::thread_bridge<rd_host::EncodedPacket>(4);
  s.sink = rd_host::video_sink_into(std::move(tx));
  s.flags = std::make_shared<rd_host::StreamFlags>();
  s.settings = std::make_shared<rd_host::VideoSettings>(s.codec);
  s.backends = rd_host::default_video_backends({display}, std::move(shared));
  std::thread loop([&] { (void)rd_host::video_loop(s); });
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
  s.flags->stop = true;
  packets = {};
  loop.join();
  std::sort(ms.begin(), ms.end());
  return ms;
}

}  // namespace pemvo::bench
