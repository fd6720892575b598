/*
 * Encodes I420 pictures from memory with libx264 on one thread and returns the encoding speed and
 * the bit rate of the result. It opens an encoder, points one picture struct at each input buffer
 * in turn, drains what is delayed and closes the encoder. A refused set-up returns zeros.
 */
#include "x264_anchor.h"

#include <x264.h>

#include <chrono>

namespace pemvo::bench {

X264Rate x264_encode_rate(const std::vector<std::vector<uint8_t>>& i420, uint32_t w, uint32_t h, uint32_t fps,
                          uint32_t kbps) {
  x264_param_t p;
  // The preset fills in the whole struct, so it must come before the assignments below.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return {};
  p.i_threads = 1;
  p.i_width = static_cast<int>(w);
  p.i_height = static_cast<int>(h);
  p.i_csp = X264_CSP_I420;
  p.i_fps_num = fps;
  p.i_fps_den = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(kbps);
  p.i_log_level = X264_LOG_ERROR;
  x264_t* enc = x264_encoder_open(&p);
  if (!enc) return {};
  const size_t luma = size_t{w} * h;
  x264_picture_t in, out;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.i_stride[0] = static_cast<int>(w);
  in.img.i_stride[1] = in.img.i_stride[2] = static_cast<int>(w / 2);
  x264_nal_t* nals = nullptr;
  int count = 0;
  size_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t n = 0; n < i420.size(); ++n) {
    auto* planes = const_cast<uint8_t*>(i420[n].data());
    in.img.plane[0] = planes;
    in.img.plane[1] = planes + luma;
    // U takes a quarter of the luma size, so at 1920x1080 it starts at byte 2,073,600 and V at
    // 2,592,000.
    in.img.plane[2] = planes + luma + luma / 4;
    in.i_pts = static_cast<int64_t>(n);
    // The result is the size in bytes of the output; zero means none yet.
    const int got = x264_encoder_encode(enc, &nals, &count, &in, &out);
    if (got > 0) bytes += static_cast<size_t>(got);
  }
  while (x264_encoder_delayed_frames(enc) > 0) {
    const int got = x264_encoder_encode(enc, &nals, &count, nullptr, &out);
    if (got <= 0) break;
    bytes += static_cast<size_t>(got);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  x264_encoder_close(enc);
  const double pictures = static_cast<double>(i420.size());
  return {pictures / secs, static_cast<double>(bytes) * 8.0 / 1000 / (pictures / fps)};
}

}  // namespace pemvo::bench
