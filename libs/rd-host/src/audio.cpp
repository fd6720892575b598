/*
 * Turns sound captured from a device into Opus messages for a sink. capture_audio opens the device
 * and an encoder, sends the format message, then starts the device. The device's callback converts
 * raw bytes to floats and pushes them over a bounded bridge. The capturing thread takes them off,
 * resamples them to stereo at kOpusRate, gathers fixed-size frames and encodes each one. Resampler
 * state and the part-filled frame carry over between buffers, so device buffer sizes need not
 * match the Opus frame size. spawn_audio_thread runs all this on an owned thread and tells the
 * sink when it fails.
 */
#include "rd_host/audio.h"

#include <opus/opus.h>
#include "lazy_codecs.h"

#include <chrono>
#include <cstring>

#include "base/async.h"
#include "base/log.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_host {

// Any format but I16 is taken as 32-bit float. I16 is scaled by 1/32768, so 16384 gives 0.5 and
// -32768 gives -1.0. Bytes short of a whole sample at the end are dropped; memcpy is used because
// the bytes need not be aligned.
std::vector<float> samples_to_float(platform::SampleFormat format, std::span<const uint8_t> bytes) {
  std::vector<float> out;
  if (format == platform::SampleFormat::I16) {
    out.resize(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
      int16_t s;
      std::memcpy(&s, bytes.data() + 2 * i, 2);
      out[i] = static_cast<float>(s) * (1.0f / 32768.0f);
    }
  } else {
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
  }
  return out;
}

Resampler make_resampler(uint32_t device_rate, unsigned channels) {
  Resampler r;
  // Input frames consumed per output frame: a device at twice kOpusRate gives 2.0.
  r.step = static_cast<double>(device_rate) / kOpusRate;
  r.channels = channels;
  return r;
}

// Linear interpolation between neighbouring frames. With step 1.5, position 0 and four pending
// frames, it emits frame 0 and the midpoint of frames 1 and 2, then stops at position 3 because
// frame 4 has not arrived; frame 3 stays pending and position becomes 0.
std::vector<std::pair<float, float>> resample(Resampler& r, std::span<const float> buffer) {
  const size_t c = r.channels == 0 ? 1 : r.channels;
  // Mono is doubled to both sides; channels past the second are ignored.
  for (size_t f = 0; f + c <= buffer.size(); f += c) {
    r.pending.emplace_back(buffer[f], c >= 2 ? buffer[f + 1] : buffer[f]);
  }
  std::vector<std::pair<float, float>> out;
  const double n = static_cast<double>(r.pending.size());
  while (n > r.position + 1) {
    const auto i = static_cast<size_t>(r.position);
    const auto w = static_cast<float>(r.position - static_cast<double>(i));
    const auto& a = r.pending[i];
    const auto& b = r.pending[i + 1];
    out.emplace_back(a.first + (b.first - a.first) * w, a.second + (b.second - a.second) * w);
    r.position += r.step;
  }
  if (!r.pending.empty()) {
    // Keep the last frame as left neighbour for the next buffer. Position drops by the same count,
    // so it stays relative to the first pending frame.
    const size_t discarded = r.pending.size() - 1;
    r.pending.erase(r.pending.begin(), r.pending.begin() + static_cast<std::ptrdiff_t>(discarded));
    r.position -= static_cast<double>(discarded);
  }
  return out;
}

std::string opus_error_text(const char* call, int code) {
  // Codes outside -7 to -1, including 0 when no encoder came back, are folded into -8, which Opus
  // describes as unknown.
  if (code > -1 || code < -7) code = -8;
  return std::string(call) + " 失敗，錯誤碼 " + std::to_string(code) + "（" + opus_strerror(code) + "）";
}

base::Result<std::unique_ptr<OpusFrameEncoder>> OpusFrameEncoder::create() {
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &err);
  if (!enc || err != OPUS_OK) return base::Error(opus_error_text("opus_encoder_create", err));
  const int rc = opus_encoder_ctl(enc, OPUS_SET_BITRATE(kOpusBitrate));
  if (rc != OPUS_OK) {
    opus_encoder_destroy(enc);
    return base::Error(opus_error_text("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", rc));
  }
  return std::unique_ptr<OpusFrameEncoder>(new OpusFrameEncoder(enc));
}

OpusFrameEncoder::~OpusFrameEncoder() { opus_encoder_destroy(static_cast<OpusEncoder*>(enc_)); }

// `frame` must hold 2 * kOpusFrame interleaved floats: Opus is given only the per-channel count
// and cannot check the span.
base::Result<std::vector<uint8_t>> OpusFrameEncoder::encode(std::span<const float> frame) {
  std::vector<uint8_t> packet(4096);
  const int n = opus_encode_float(static_cast<OpusEncoder*>(enc_), frame.data(), kOpusFrame, packet.data(),
                                  static_cast<opus_int32>(packet.size()));
  if (n < 0) return base::Error(opus_error_text("opus_encode_float", n));
  packet.resize(static_cast<size_t>(n));
  return packet;
}

namespace {

}  // namespace

base::Status capture_audio(const AudioOpener& open, const AudioSink& sink, const base::CancelToken& stop) {
  auto device = open();
  if (!device) return std::move(device).error();
  const auto format = (*device)->format();
  if (format.rate < 8000 || format.rate > 192000 || format.channels < 1 || format.channels > 8) {
    return base::Error("不支援的音訊格式");
  }
  // From the device's thread; a full queue drops the buffer.
  auto [samples_in, samples] = base::thread_bridge<std::vector<float>>(8);
  auto encoder = OpusFrameEncoder::create();
  if (!encoder) return std::move(encoder).error();
  // Sent before the device starts, so it precedes all audio; a refusing sink ends the capture as a
  // success.
  if (!sink.send(rd_rules::audio_format_message())) return {};
  auto started = (*device)->start(
      [samples_in = std::move(samples_in), sample = format.sample](std::span<const uint8_t> bytes) mutable {
        samples_in.try_push(samples_to_float(sample, bytes));
      },
      [](const std::string& error) { PEMVO_WARN("rd_host::audio", "loopback 音訊裝置失敗", {"error", error}); });
  if (!started) return std::move(started).error();
  Resampler resampler = make_resampler(format.rate, format.channels);
  std::vector<float> frame;
  frame.reserve(2 * kOpusFrame);
  while (!stop.is_cancelled()) {
    auto buffer = samples.receive_for(std::chrono::hours(1), &stop);
    // Timeout and cancellation also land here; the loop condition tells them apart.
    if (!buffer) {
      if (samples.is_closed()) stop.wait();  // the device let go of its callback: idle until stopped
      continue;
    }
    for (const auto& [left, right] : resample(resampler, *buffer)) {
      frame.push_back(left);
      frame.push_back(right);
      // A remainder stays in `frame` for the next buffer.
      if (frame.size() < 2 * kOpusFrame) continue;
      auto packet = (*encoder)->encode(frame);
      if (!packet) return std::move(packet).error();
      sink.try_send(rd_rules::audio_frame_message(*packet));  // dropped when full
      frame.clear();
    }
  }
  return {};
}

base::OwnedThread spawn_audio_thread(AudioOpener open, AudioSink sink) {
  return base::OwnedThread([open = std::move(open), sink = std::move(sink)](const base::CancelToken& stop) {
    if (auto st = capture_audio(open, sink, stop); !st) {
      PEMVO_WARN("rd_host::audio", "系統聲音擷取失敗", {"error", st.error().report()});
      sink.try_send(rd_rules::audio_permission_off_message());
    }
  });
}

}  // namespace pemvo::rd_host
