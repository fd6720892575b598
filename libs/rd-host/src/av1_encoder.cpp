/*
 * Encodes planar 4:2:0 pictures to AV1 through rav1e. open builds a configured context; encode
 * copies the planes into a new frame, submits it and drains whatever packets are ready, which may
 * be none or belong to earlier pictures. The last accepted frame stays referenced so that
 * resubmit_last can send it again without new pixels. output_lags compares frame numbers to tell
 * whether the newest picture has come out yet, so a caller can see if repeats are still useful.
 */
#include "rd_host/av1_encoder.h"

extern "C" {
#include <rav1e/rav1e.h>
}

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "lazy_codecs.h"

namespace pemvo::rd_host {

using base::Error;
using base::Result;
using platform::EncodedPacket;

// Zero is how the standard library reports an unknown processor count, hence the fallback of 2.
// Otherwise 4 stays 4 and 16 becomes 8.
uint32_t av1_thread_count(uint32_t logical) {
  if (logical == 0) return 2;
  return std::min(logical, 8u);
}

Av1Encoder::~Av1Encoder() {
  if (last_frame_ != nullptr) rav1e_frame_unref(last_frame_);
  if (ctx_ != nullptr) rav1e_context_unref(ctx_);
}

// Bit rate goes in as bits per second, so 300 kbps is passed as 300000. The encoder keeps a
// pointer to `clock`, which must outlive it.
Result<std::unique_ptr<Av1Encoder>> Av1Encoder::open(uint32_t width, uint32_t height, uint32_t kbps,
                                                     const base::Clock& clock) {
  const uint32_t threads = av1_thread_count(std::thread::hardware_concurrency());
  RaConfig* cfg = rav1e_config_default();
  if (cfg == nullptr) return Error("AV1 編碼器設定不對：no configuration");
  struct Setting {
    const char* key;
    int64_t value;
  };
  // Scene-cut detection has no switch in this library's C interface; the
  // fastest preset with a one-frame look-ahead keeps it cheap.
  const Setting settings[] = {
      {"width", width},
      {"height", height},
      {"speed", 10},
      {"threads", threads},
      {"tiles", 0},
      {"tile_rows", 0},
      {"tile_cols", 0},
      {"quantizer", 100},
      {"bitrate", int64_t{kbps} * 1000},
      {"key_frame_interval", 600},
      {"min_key_frame_interval", 0},
      {"switch_frame_interval", 0},
      {"rdo_lookahead_frames", 1},
  };
  // Once this is set the later configuration blocks are skipped, so success and failure both reach
  // the single release of the configuration below.
  std::string problem;
  for (const auto& s : settings) {
    if (rav1e_config_parse(cfg, s.key, std::to_string(s.value).c_str()) < 0) {
      problem = fmt::format("{} = {} refused", s.key, s.value);
      break;
    }
  }
  if (problem.empty()) {
    for (const char* key : {"low_latency"}) {
      if (rav1e_config_parse(cfg, key, "true") < 0) problem = fmt::format("{} refused", key);
    }
    for (const char* key : {"still_picture", "enable_timing_info"}) {
      if (rav1e_config_parse(cfg, key, "false") < 0) problem = fmt::format("{} refused", key);
    }
  }
  if (problem.empty()) {
    rav1e_config_set_sample_aspect_ratio(cfg, RaRational{1, 1});
    // Milliseconds, the unit of the stamps that receive puts on packets.
    rav1e_config_set_time_base(cfg, RaRational{1, 1000});
    if (rav1e_config_set_pixel_format(cfg, 8, RA_CHROMA_SAMPLING_CS420,
                                      RA_CHROMA_SAMPLE_POSITION_UNKNOWN,
                                      RA_PIXEL_RANGE_LIMITED) < 0) {
      problem = "pixel format refused";
    }
  }
  RaContext* ctx = nullptr;
  if (problem.empty()) {
    ctx = rav1e_context_new(cfg);
    if (ctx == nullptr) problem = fmt::format("{}x{} at {} kbps is not encodable", width, height, kbps);
  }
  rav1e_config_unref(cfg);
  if (!problem.empty()) return Error(fmt::format("AV1 編碼器設定不對：{}", problem));

  auto enc = std::unique_ptr<Av1Encoder>(new Av1Encoder());
  enc->ctx_ = ctx;
  enc->width_ = width;
  enc->height_ = height;
  enc->threads_ = threads;
  enc->clock_ = &clock;
  // Zero point for packet stamps.
  enc->started_ = clock.steady_now();
  return enc;
}

Result<void> Av1Encoder::send(RaFrame* frame) {
  RaEncoderStatus st = rav1e_send_frame(ctx_, frame);
  if (st != RA_ENCODER_STATUS_SUCCESS) {
    return Error(fmt::format("AV1 送畫面：{}", rav1e_status_to_str(st)));
  }
  // Counts accepted frames only, repeats included, to stay in step with the input numbers rav1e
  // gives its frames from 0.
  ++frames_sent_;
  return {};
}

// Drains the context until it wants more input. All packets of one call share a stamp, the time
// since open at which they were collected, not when their pictures were submitted.
Result<std::vector<EncodedPacket>> Av1Encoder::receive() {
  const auto elapsed = clock_->steady_now() - started_;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::vector<EncodedPacket> out;
  for (;;) {
    RaPacket* pkt = nullptr;
    RaEncoderStatus st = rav1e_receive_packet(ctx_, &pkt);
    if (st == RA_ENCODER_STATUS_SUCCESS && pkt != nullptr) {
      last_output_frame_ = pkt->input_frameno;
      EncodedPacket p;
      p.data.assign(pkt->data, pkt->data + pkt->len);
      p.pts = now;
      p.key = pkt->frame_type == RA_FRAME_TYPE_KEY;
      p.av1 = true;
      out.push_back(std::move(p));
      // The bytes were copied above, so the library's packet can go.
      rav1e_packet_unref(pkt);
      continue;
    }
    if (pkt != nullptr) rav1e_packet_unref(pkt);
    if (st == RA_ENCODER_STATUS_NEED_MORE_DATA || st == RA_ENCODER_STATUS_LIMIT_REACHED) return out;
    // A frame was encoded but yielded no packet yet; ask again.
    if (st == RA_ENCODER_STATUS_ENCODED) continue;
    return Error(fmt::format("AV1 編碼：{}", rav1e_status_to_str(st)));
  }
}

Result<std::vector<EncodedPacket>> Av1Encoder::encode(std::span<const uint8_t> y,
                                                      std::span<const uint8_t> u,
                                                      std::span<const uint8_t> v,
                                                      bool force_key_frame) {
  const size_t luma = size_t{width_} * height_;
  // Planes are tightly packed, with chroma halved both ways: 1280x720 needs 921600 luma bytes and
  // 230400 for each chroma plane. Larger spans are accepted and the excess ignored.
  const size_t chroma = size_t{width_ / 2} * (height_ / 2);
  if (y.size() < luma || u.size() < chroma || v.size() < chroma) {
    return Error(fmt::format("AV1 送畫面：planes of {}/{}/{} bytes for {}x{}", y.size(), u.size(),
                             v.size(), width_, height_));
  }
  RaFrame* frame = rav1e_frame_new(ctx_);
  if (frame == nullptr) return Error("AV1 送畫面：no frame");
  // The library copies each plane and pads it to its own internal size.
  rav1e_frame_fill_plane(frame, 0, y.data(), luma, width_, 1);
  rav1e_frame_fill_plane(frame, 1, u.data(), chroma, width_ / 2, 1);
  rav1e_frame_fill_plane(frame, 2, v.data(), chroma, width_ / 2, 1);
  rav1e_frame_set_type(frame, force_key_frame ? RA_FRAME_TYPE_OVERRIDE_KEY
                                              : RA_FRAME_TYPE_OVERRIDE_NO);
  if (auto st = send(frame); !st.ok()) {
    // last_frame_ still holds the previous accepted picture, so a later repeat remains possible.
    rav1e_frame_unref(frame);
    return std::move(st).error();
  }
  // Numbers start at 0, so the first picture, with frames_sent_ now 1, is number 0. Repeats leave
  // this alone: it marks the newest real picture.
  last_sent_number_ = frames_sent_ - 1;
  if (last_frame_ != nullptr) rav1e_frame_unref(last_frame_);
  // Takes over the reference from rav1e_frame_new; the destructor or the next accepted picture
  // releases it.
  last_frame_ = frame;
  return receive();
}

// False before the first picture. After picture 0 and two repeats, numbered 1 and 2, it turns
// false as soon as packet 0 is out, since the repeats do not move the target.
bool Av1Encoder::output_lags() const {
  return last_frame_ != nullptr &&
         (!last_output_frame_.has_value() || *last_output_frame_ < last_sent_number_);
}

// Gives the encoder another input so that a picture held in its look-ahead can come out. Returns
// an empty list when nothing has been encoded yet.
Result<std::vector<EncodedPacket>> Av1Encoder::resubmit_last() {
  if (last_frame_ == nullptr) return std::vector<EncodedPacket>{};
  // A repeat is never a key-frame request, whatever the original asked for.
  rav1e_frame_set_type(last_frame_, RA_FRAME_TYPE_OVERRIDE_NO);
  PEMVO_CHECK(send(last_frame_));
  return receive();
}

}  // namespace pemvo::rd_host
