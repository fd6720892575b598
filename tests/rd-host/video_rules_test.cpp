/*
 * Pins the numeric rules behind the video settings: bit rates, encoded sizes, frame periods,
 * quality shares, the sampled frame hash and the displays built from monitors. The tests compare
 * exact results, so a change in rounding or clamping shows as a wrong number. Where a
 * VideoSettings takes part, its counter must move for a new quality or share and stay put for a
 * new frame rate.
 */
#include <gtest/gtest.h>

#include "rd_host/video.h"

namespace pemvo::rd_host {
namespace {

TEST(VideoRules, BitRates) {
  // Results are cut, not rounded: 6098 × 60 / 100 = 3658.8 gives 3658. At 2560x1440 a quality of
  // 400 would come to 43368 and is held at 30000.
  struct Case {
    uint32_t w, h, q, share, kbps;
  } h264[] = {
      {1920, 1080, 100, 100, 6098}, {1920, 1080, 60, 100, 3658}, {800, 600, 100, 100, 2000},
      {2560, 1440, 100, 100, 10842}, {1920, 1080, 400, 100, 24392}, {2560, 1440, 400, 100, 30000},
      {640, 480, 20, 25, 300},
  };
  for (const auto& c : h264) {
    EXPECT_EQ(h264_kbps(c.w, c.h, c.q, c.share), c.kbps) << c.w << "x" << c.h << " q" << c.q;
  }
  EXPECT_EQ(av1_kbps(100, 100), 2500u);
  // 2500 × 20% × 25% would be 125, so the lower bound of 300 applies.
  EXPECT_EQ(av1_kbps(20, 25), 300u);
  EXPECT_EQ(av1_kbps(400, 100), 10000u);
}

TEST(VideoRules, EncodedSizes) {
  // H.264 keeps a width of 2560 but halves 2561. Both sides end up even: 1366 halved is 683 and
  // becomes 682, and 1365x767 at scale 1 becomes 1364x766.
  struct Case {
    uint64_t w, h;
    VideoCodec codec;
    EncodedSize want;
  } cases[] = {
      {2560, 1440, VideoCodec::H264, {2560, 1440, 1}}, {2561, 1440, VideoCodec::H264, {1280, 720, 2}},
      {3840, 2160, VideoCodec::H264, {1920, 1080, 2}}, {3840, 2160, VideoCodec::Av1, {1920, 1080, 2}},
      {1366, 768, VideoCodec::H264, {1366, 768, 1}},   {1366, 768, VideoCodec::Av1, {682, 384, 2}},
      {1365, 767, VideoCodec::H264, {1364, 766, 1}},   {1280, 720, VideoCodec::Av1, {1280, 720, 1}},
  };
  for (const auto& c : cases) {
    auto s = encoded_size(c.w, c.h, c.codec);
    EXPECT_EQ(s.width, c.want.width) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want.height) << c.w << "x" << c.h;
    EXPECT_EQ(s.scale, c.want.scale) << c.w << "x" << c.h;
  }
}

TEST(VideoRules, PeriodsSharesAndCounter) {
  // Zero counts as one frame per second, which keeps the division 1000 / fps defined.
  EXPECT_EQ(frame_period_ms(0), 1000u);
  EXPECT_EQ(frame_period_ms(1), 1000u);
  EXPECT_EQ(frame_period_ms(15), 66u);
  EXPECT_EQ(frame_period_ms(30), 33u);
  EXPECT_EQ(frame_period_ms(60), 16u);
  const uint32_t shares[] = {100, 100, 60, 40, 30, 25, 25, 25};
  for (size_t n = 0; n < 8; ++n) EXPECT_EQ(quality_share_for(n), shares[n]) << n;

  VideoSettings s(VideoCodec::H264);
  EXPECT_EQ(s.fps.load(), 30u);
  EXPECT_EQ(VideoSettings(VideoCodec::Av1).fps.load(), 15u);
  // Returns the share in force before the call, not the new one of 40.
  EXPECT_EQ(set_quality_share(s, 3), 100u);
  EXPECT_EQ(s.share.load(), 40u);
  EXPECT_EQ(s.counter.load(), 1u);
  set_quality_share(s, 3);  // same value: no rebuild
  s.set_fps(60);            // frame rate: no rebuild
  apply_quality(s, 100);    // 100 → 100: no rebuild
  EXPECT_EQ(s.counter.load(), 1u);
  apply_quality(s, 60);
  EXPECT_EQ(s.counter.load(), 2u);
}

TEST(VideoRules, QualityAndFrameRateOptions) {
  // 0x3200 holds 50 above its low byte and asks for 3 × 50 = 150, even beside image_quality 4.
  // Storing clamps to 20..400, so 9 becomes 20 and 429 becomes 400.
  struct Case {
    int32_t image_quality, custom;
    std::optional<uint32_t> requested;
    uint32_t stored;
  } cases[] = {
      {0, 0x3200, 150, 150}, {0, 0x1000000, std::nullopt, 100}, {0, 0x0300, 9, 20},
      {0, 0x8F00, 429, 400}, {3, 0, 100, 100},                    {2, -1, 60, 60},
      {4, 0, 200, 200},      {1, 0, std::nullopt, 100},           {4, 0x3200, 150, 150},
  };
  for (const auto& c : cases) {
    VideoSettings s(VideoCodec::H264);
    auto q = requested_quality(c.image_quality, c.custom);
    EXPECT_EQ(q, c.requested) << std::hex << c.custom;
    if (q) apply_quality(s, *q);
    EXPECT_EQ(s.quality.load(), c.stored) << std::hex << c.custom;
  }
  VideoSettings s(VideoCodec::Av1);
  EXPECT_TRUE(apply_custom_fps(s, 144));
  EXPECT_EQ(s.fps.load(), 60u);
  EXPECT_FALSE(apply_custom_fps(s, -5));
  EXPECT_FALSE(apply_custom_fps(s, 0));
  EXPECT_EQ(s.fps.load(), 60u);
  EXPECT_EQ(s.counter.load(), 0u);
}

TEST(VideoRules, FrameSampleHash) {
  EXPECT_EQ(frame_sample_hash({}), 0xcbf29ce484222325ull);
  std::vector<uint8_t> a(1024, 0);
  const uint64_t h0 = frame_sample_hash(a);
  a[5] = 9;  // not sampled
  EXPECT_EQ(frame_sample_hash(a), h0);
  a[256 + 2] = 1;  // third byte of the second chunk
  EXPECT_NE(frame_sample_hash(a), h0);
  // One chunk of 4 bytes 01 02 03 04: (0xcbf29ce484222325 ^ 0x030201) × prime.
  std::vector<uint8_t> one{1, 2, 3, 4};
  // The expected value leaves out the fourth byte, 04.
  EXPECT_EQ(frame_sample_hash(one), (0xcbf29ce484222325ull ^ 0x030201ull) * 0x100000001b3ull);
}

TEST(VideoRules, DisplaysFromMonitors) {
  std::vector<platform::MonitorInfo> m{{"A", 0, 0, 1920, 1080, true},
                                       {"B", 1920, 0, 0, 1080, false},  // unreadable size
                                       {"C", 1920, -200, 3840, 2160, false}};
  auto h = displays_from_monitors(m, VideoCodec::H264);
  // B has no width and is dropped, so C moves up to index 1. Its size is halved, but its position
  // stays in monitor coordinates.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], (CaptureDisplay{"A", 1920, 1080, 1, 0, 0, true}));
  EXPECT_EQ(h[1], (CaptureDisplay{"C", 1920, 1080, 2, 1920, -200, false}));
  auto a = displays_from_monitors(m, VideoCodec::Av1);
  EXPECT_EQ(a[0], (CaptureDisplay{"A", 960, 540, 2, 0, 0, true}));
  // Scale and primary do not count as a change; position, size and name do.
  auto b = h;
  b[0].primary = false;
  b[1].scale = 1;
  EXPECT_TRUE(same_displays(h, b));
  b[1].name = "D";
  EXPECT_FALSE(same_displays(h, b));
  EXPECT_FALSE(same_displays(h, {h[0]}));
}

}  // namespace
}  // namespace pemvo::rd_host
