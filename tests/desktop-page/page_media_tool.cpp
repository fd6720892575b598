// Writes, as one JSON object on standard output, what the host would send to
// the page for a drawn test picture and a tone:
//   h264, av1: video packets (base64) for the picture's frames, key frame first,
//              each built as the event pump builds it;
//   opus:      Opus packets (base64) of a 440 Hz tone, 20 ms each.
// Usage: page_media_tool [width height frames [moving]]
// The picture has four quadrants: red top left, green top right, blue bottom
// left, white bottom right. With "moving", a black bar crosses it, 16 pixels
// further on each frame, so that every frame has something new to encode;
// the AV1 list then stays empty (only the H.264 benchmark wants it).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_write.h"
#include "main/sessions.h"
#include "platform/h264_encoder.h"
#include "rd_host/audio.h"
#include "rd_host/av1_encoder.h"
#include "rd_viewer/codecs.h"

using namespace pemvo;

namespace {

struct Rgb {
  int r, g, b;
};

Rgb colour_at(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  if (!bottom) return right ? Rgb{0, 255, 0} : Rgb{255, 0, 0};
  return right ? Rgb{255, 255, 255} : Rgb{0, 0, 255};
}

// BT.601 limited range, as decoders assume for these streams.
uint8_t luma(Rgb c) { return uint8_t(16 + (65.738 * c.r + 129.057 * c.g + 25.064 * c.b) / 256); }
uint8_t cb(Rgb c) { return uint8_t(128 + (-37.945 * c.r - 74.494 * c.g + 112.439 * c.b) / 256); }
uint8_t cr(Rgb c) { return uint8_t(128 + (112.439 * c.r - 94.154 * c.g - 18.285 * c.b) / 256); }

struct Planes {
  std::vector<uint8_t> y, u, v;
};

Planes picture(uint32_t w, uint32_t h) {
  Planes p;
  p.y.resize(size_t(w) * h);
  p.u.resize(size_t(w / 2) * (h / 2));
  p.v.resize(p.u.size());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p.y[size_t(y) * w + x] = luma(colour_at(x, y, w, h));
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      const Rgb c = colour_at(x * 2, y * 2, w, h);
      p.u[size_t(y) * (w / 2) + x] = cb(c);
      p.v[size_t(y) * (w / 2) + x] = cr(c);
    }
  return p;
}

std::string packet(uint8_t codec, const platform::EncodedPacket& p) {
  rd_viewer::ScreenFrame f;
  f.data = rd_proto::Bytes::copy_of(p.data);
  f.pts = p.pts;
  f.key = p.key;
  f.codec = codec;
  f.display = 0;
  return base::base64_encode(desktop::encode_video_packet(f));
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page_media_tool: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t w = 320, h = 240, frames = 5;
  bool moving = false;
  if (argc >= 4) {
    w = uint32_t(std::atoi(argv[1]));
    h = uint32_t(std::atoi(argv[2]));
    frames = uint32_t(std::atoi(argv[3]));
    moving = argc == 5 && std::string(argv[4]) == "moving";
  }
  const Planes still = picture(w, h);
  // Picture `i`: the still one, with the bar at its place for that frame.
  auto frame_at = [&](uint32_t i) {
    Planes p = still;
    if (!moving) return p;
    const uint32_t x0 = (i * 16) % (w - 32);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = x0; x < x0 + 32; ++x) p.y[size_t(y) * w + x] = 16;
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = x0 / 2; x < (x0 + 32) / 2; ++x) p.u[size_t(y) * (w / 2) + x] = p.v[size_t(y) * (w / 2) + x] = 128;
    return p;
  };
  std::string out;
  base::json::Writer json(out);
  json.begin_object();

  json.key("h264").begin_array();
  {
    auto enc = platform::h264_open(w, h, 30, 2000);
    if (!enc.ok()) fail(enc.error().message());
    for (uint32_t i = 0; i < frames; ++i) {
      const Planes pic = frame_at(i);
      std::vector<uint8_t> nv12(pic.y);
      for (size_t k = 0; k < pic.u.size(); ++k) {
        nv12.push_back(pic.u[k]);
        nv12.push_back(pic.v[k]);
      }
      auto packets = (*enc)->encode(nv12, i == 0);
      if (!packets.ok()) fail(packets.error().message());
      for (const auto& p : *packets) json.string(packet(4, p));
    }
  }
  json.end_array();

  json.key("av1").begin_array();
  if (!moving) {
    auto enc = rd_host::Av1Encoder::open(w, h, 2000);
    if (!enc.ok()) fail(enc.error().message());
    uint32_t got = 0;
    for (uint32_t i = 0; i < frames || (got < frames && i < frames * 20); ++i) {
      const Planes pic = frame_at(i);
      auto packets = i < frames ? (*enc)->encode(pic.y, pic.u, pic.v, i == 0) : (*enc)->resubmit_last();
      if (!packets.ok()) fail(packets.error().message());
      for (const auto& p : *packets) {
        json.string(packet(3, p));
        ++got;
      }
    }
  }
  json.end_array();

  json.key("opus").begin_array();
  {
    auto enc = rd_host::OpusFrameEncoder::create();
    if (!enc.ok()) fail(enc.error().message());
    std::vector<float> frame(1920);
    for (int n = 0; n < 50; ++n) {
      for (int i = 0; i < 960; ++i) {
        const double t = double(n * 960 + i) / 48000.0;
        frame[2 * i] = frame[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * 440 * t));
      }
      auto p = (*enc)->encode(frame);
      if (!p.ok()) fail(p.error().message());
      json.string(base::base64_encode(*p));
    }
  }
  json.end_array();

  json.end_object();
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
