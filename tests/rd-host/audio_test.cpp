// System audio: the resampler and frame count with a scripted device, and
// the whole capture against a private sound server whose only sink is a null
// sink started by the test.
#include "rd_host/audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "test_support/process.h"
#include "test_support/sound_server.h"

namespace pemvo::rd_host {
namespace {

namespace rp = rd_proto;
using namespace std::chrono_literals;
using test_support::SoundServer;

TEST(AudioResample, RatesAndChannels) {
  // 44.1 kHz stereo: 441 frames per 10 ms give 480 pairs on average.
  Resampler r = make_resampler(44100, 2);
  EXPECT_DOUBLE_EQ(r.step, 0.91875);
  size_t out = 0;
  std::vector<float> buffer(2 * 441, 0.25f);
  for (int i = 0; i < 100; ++i) out += resample(r, buffer).size();
  EXPECT_NEAR(static_cast<double>(out), 48000.0, 2.0);

  // 48 kHz: the input pairs, one frame late.
  r = make_resampler(48000, 2);
  auto pairs = resample(r, std::vector<float>{1, 2, 3, 4, 5, 6});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(1.0f, 2.0f));
  EXPECT_EQ(pairs[1], std::make_pair(3.0f, 4.0f));
  pairs = resample(r, std::vector<float>{7, 8});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(5.0f, 6.0f));

  // Mono is copied to both sides; six channels keep the first two; 96 kHz keeps every second frame.
  r = make_resampler(48000, 1);
  pairs = resample(r, std::vector<float>{0.5f, 0.75f});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(0.5f, 0.5f));
  r = make_resampler(96000, 6);
  pairs = resample(r, std::vector<float>{1, 2, 9, 9, 9, 9, 3, 4, 9, 9, 9, 9, 5, 6, 9, 9, 9, 9});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(1.0f, 2.0f));
  pairs = resample(r, std::vector<float>{7, 8, 9, 9, 9, 9});
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], std::make_pair(5.0f, 6.0f));

  const std::vector<uint8_t> s16 = {0x00, 0x80, 0x00, 0x40};  // -32768, 16384
  EXPECT_EQ(samples_to_float(platform::SampleFormat::I16, s16), (std::vector<float>{-1.0f, 0.5f}));
}

TEST(AudioEncoder, ErrorTextsNameTheCall) {
  EXPECT_EQ(opus_error_text("opus_encode_float", -1).rfind("opus_encode_float 失敗，錯誤碼 -1（", 0), 0u);
  EXPECT_NE(opus_error_text("opus_encoder_create", -99).find("錯誤碼 -8"), std::string::npos);
  EXPECT_NE(opus_error_text("opus_encoder_create", 3).find("錯誤碼 -8"), std::string::npos);
}

struct Collected {
  std::mutex m;
  std::vector<rp::Message> messages;
  AudioSink sink() {
    auto put = [this](rp::Message msg) {
      std::lock_guard lock(m);
      messages.push_back(std::move(msg));
      return true;
    };
    return {put, put};
  }
  size_t frames() {
    std::lock_guard lock(m);
    size_t n = 0;
    for (const auto& msg : messages) n += msg.has_audio_frame();
    return n;
  }
};

// A device that plays a fixed list of buffers, then nothing.
class ScriptedDevice final : public platform::AudioLoopback {
 public:
  ScriptedDevice(platform::AudioDeviceFormat f, std::vector<std::vector<uint8_t>> buffers)
      : format_(f), buffers_(std::move(buffers)) {}
  ~ScriptedDevice() override {
    if (t_.joinable()) t_.join();
  }
  const platform::AudioDeviceFormat& format() const override { return format_; }
  base::Status start(std::function<void(std::span<const uint8_t>)> on_buffer,
                     std::function<void(const std::string&)>) override {
    t_ = std::thread([this, on_buffer] {
      for (const auto& b : buffers_) {
        on_buffer(b);
        std::this_thread::sleep_for(2ms);  // a device delivers at its own pace
      }
      if (played_) *played_ = true;
    });
    return {};
  }
  // Set once every buffer of the script has been handed over.
  void report_played_to(std::atomic<bool>* played) { played_ = played; }

 private:
  platform::AudioDeviceFormat format_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::atomic<bool>* played_ = nullptr;
  std::thread t_;
};

TEST(AudioCapture, OneFramePer960PairsAfterTheAnnouncement) {
  // 9,601 pairs at 48 kHz: 9,600 come out (one frame late), 10 frames. Eight
  // buffers (frames straddle them) fit the sample queue however slowly the
  // capture drains it, so none is dropped.
  std::vector<std::vector<uint8_t>> buffers;
  for (int i = 0; i < 9601; i += 1200) {
    const int n = std::min(1200, 9601 - i);
    buffers.emplace_back(static_cast<size_t>(n) * 4, 0);
  }
  if (buffers.size() > 8) {  // 7 × 1200 + 1201
    buffers[7].resize(buffers[7].size() + buffers.back().size());
    buffers.pop_back();
  }
  ASSERT_EQ(buffers.size(), 8u);
  Collected got;
  base::CancelToken stop;
  std::atomic<bool> played{false};
  // Stops once the whole script is played and ten frames are out. The tenth
  // frame needs the last buffer, and the capture finishes a buffer before it
  // looks at `stop`, so an eleventh frame would be out before capture_audio
  // returns: no pause is needed to see it.
  std::thread stopper([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
      if (played && got.frames() >= 10) break;
      std::this_thread::sleep_for(10ms);
    }
    stop.cancel();
  });
  auto st = capture_audio(
      [&]() -> base::Result<std::unique_ptr<platform::AudioLoopback>> {
        auto d = std::make_unique<ScriptedDevice>(platform::AudioDeviceFormat{48000, 2, platform::SampleFormat::I16},
                                                  buffers);
        d->report_played_to(&played);
        return std::unique_ptr<platform::AudioLoopback>(std::move(d));
      },
      got.sink(), stop);
  stopper.join();
  ASSERT_TRUE(st) << st.error().report();
  ASSERT_FALSE(got.messages.empty());
  ASSERT_TRUE(got.messages[0].has_misc());
  EXPECT_EQ(got.frames(), 10u);
}

// The strongest frequency, from zero crossings of the decoded loud frames.
double decoded_frequency(const std::vector<rp::Message>& messages, size_t* frames) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  std::vector<std::vector<float>> loud;
  *frames = 0;
  for (const auto& m : messages) {
    if (!m.has_audio_frame()) continue;
    ++*frames;
    const auto& data = m.audio_frame()->data;
    std::vector<float> pcm(2 * 960);
    const int n = opus_decode_float(dec, data.data(), static_cast<opus_int32>(data.size()), pcm.data(), 960, 0);
    if (n <= 0) continue;
    double energy = 0;
    for (int i = 0; i < n; ++i) energy += pcm[2 * i] * pcm[2 * i];
    if (std::sqrt(energy / n) < 0.1) continue;  // silence around the tone
    auto& l = loud.emplace_back();
    for (int i = 0; i < n; ++i) l.push_back(pcm[2 * i]);
  }
  opus_decoder_destroy(dec);
  // The tone starts and stops inside a frame; the near-silence there crosses zero at random, so
  // the two edge frames say nothing about the tone's pitch.
  std::vector<float> left;
  for (size_t f = 1; f + 1 < loud.size(); ++f) left.insert(left.end(), loud[f].begin(), loud[f].end());
  if (left.size() < 4800) return 0;
  size_t crossings = 0;
  for (size_t i = 1; i < left.size(); ++i) crossings += (left[i - 1] < 0) != (left[i] < 0);
  return crossings / 2.0 / (static_cast<double>(left.size()) / 48000.0);
}

class AudioPulse : public ::testing::TestWithParam<int> {};

TEST_P(AudioPulse, ToneComesOutAtOneKilohertz) {
  const int rate = GetParam();
  auto server = SoundServer::start("s16le", rate);
  if (!server) GTEST_SKIP() << "no sound server could be started";
  Collected got;
  const auto t0 = std::chrono::steady_clock::now();
  auto capture = spawn_audio_thread([s = server->server()] { return platform::open_sound_loopback(s); }, got.sink());
  // Play only once the device records (its format is announced after it opened): on a loaded
  // machine opening can take longer than the tone lasts.
  for (auto deadline = t0 + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (std::lock_guard lock(got.m); !got.messages.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  auto played = server->play_tone(1000.0, rate, 1.0);
  ASSERT_TRUE(played) << played.error().report();
  // pacat returns once the server has played the tone; give the capture time to drain it.
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       got.frames() < 60 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(100ms);
  capture.stop();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  capture.stop_and_join();
  std::lock_guard lock(got.m);
  ASSERT_FALSE(got.messages.empty());
  ASSERT_TRUE(got.messages[0].has_misc());
  size_t frames = 0;
  const double hz = decoded_frequency(got.messages, &frames);
  EXPECT_NEAR(hz, 1000.0, 15.0);
  // 50 frames per second of device time (the device runs from the start).
  EXPECT_GE(frames, static_cast<size_t>(50 * 1.0));
  EXPECT_LE(frames, static_cast<size_t>(50 * (elapsed + 0.5)));
}

INSTANTIATE_TEST_SUITE_P(SinkRates, AudioPulse, ::testing::Values(48000, 44100));

TEST(AudioPulseFormat, ThirtyTwoBitIntegersAreRefused) {
  auto server = SoundServer::start("s32le", 48000);
  if (!server) GTEST_SKIP() << "no sound server could be started";
  auto device = platform::open_sound_loopback(server->server());
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "不支援的系統聲音樣本格式");

  Collected got;
  // The device cannot be opened: the thread ends on its own after one message.
  spawn_audio_thread([s = server->server()] { return platform::open_sound_loopback(s); }, got.sink()).stop_and_join();
  std::lock_guard lock(got.m);
  ASSERT_EQ(got.messages.size(), 1u);  // no format announcement, only audio off
  ASSERT_TRUE(got.messages[0].has_misc());
  EXPECT_TRUE(got.messages[0].misc()->has_permission_info());
}

}  // namespace
}  // namespace pemvo::rd_host
