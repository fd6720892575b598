/*
 * Checks how the two sides of a session agree on codec, quality, frame rate, sound and clipboard.
 * The login test builds options as the controller does and hands them straight to the host's
 * functions, so both ends must read the numbers alike. Later option messages are applied to a
 * VideoSettings object, which keeps its values from one call to the next and counts quality
 * changes. The last tests cover the options that page commands produce and the frame size chosen
 * for a display.
 */
#include "rd_core/options.h"

#include <gtest/gtest.h>

namespace pemvo::rd_core {
namespace {

// Offers two decoders, so that a choice between them depends on the preference alone.
CodecSettings h264_av1(std::string_view prefer) {
  CodecSettings c;
  c.prefer = prefer;
  c.h264 = true;
  c.av1 = true;
  return c;
}

TEST(LoginOptions, ControllerBuildsAndHostChoosesCodec) {
  OptionValues av1 = build_login_options(h264_av1("av1"));
  EXPECT_EQ(av1.show_remote_cursor, kOptionOff);
  EXPECT_EQ(av1.disable_audio, kOptionOn);
  ASSERT_TRUE(av1.supported_decoding);
  EXPECT_EQ(av1.supported_decoding->ability_h264, 1);
  EXPECT_EQ(av1.supported_decoding->ability_av1, 1);
  EXPECT_EQ(av1.supported_decoding->ability_vp9, 0);
  EXPECT_EQ(av1.supported_decoding->prefer, 5);
  // The i444 part is present even when 4:4:4 is not asked for; its flags are then false and
  // prefer_chroma stays 0.
  ASSERT_TRUE(av1.supported_decoding->i444);
  EXPECT_FALSE(av1.supported_decoding->i444->av1);
  EXPECT_EQ(av1.supported_decoding->prefer_chroma, 0);

  // A preference counts only if the matching decoder is on. Without one the host takes H.264 here,
  // and the codec sets the starting frame rate: 15 for AV1, 30 for H.264.
  struct Case {
    std::string_view prefer;
    int32_t prefer_value;
    VideoCodec codec;
    uint32_t fps;
  } cases[] = {
      {"av1", 5, VideoCodec::Av1, 15},
      {"h264", 2, VideoCodec::H264, 30},
      {"h265", 0, VideoCodec::H264, 30},  // no H.265 decoder: no preference
      {"", 0, VideoCodec::H264, 30},
  };
  for (const auto& c : cases) {
    OptionValues o = build_login_options(h264_av1(c.prefer));
    EXPECT_EQ(o.supported_decoding->prefer, c.prefer_value) << c.prefer;
    VideoSettings s;
    // An odd starting value shows that login puts the quality back to 100 instead of keeping what
    // was there.
    s.quality_percent = 333;
    LoginStart start = apply_login_options(&o, false, s);
    EXPECT_EQ(start.codec, c.codec) << c.prefer;
    EXPECT_EQ(s.fps.load(), c.fps);
    EXPECT_EQ(s.quality_percent.load(), 100u);
    EXPECT_FALSE(start.start_audio);  // the login option asks for no sound
    EXPECT_TRUE(start.start_clipboard);
  }

  // A controller without an H.264 decoder gets AV1 whatever it prefers.
  CodecSettings no_h264;
  no_h264.prefer = "vp9";
  no_h264.vp9 = true;
  OptionValues o = build_login_options(no_h264);
  EXPECT_EQ(choose_codec(&o), VideoCodec::Av1);
}

TEST(LoginOptions, NoOptionAndFileTransfer) {
  VideoSettings s;
  // A null pointer means that the login carried no options. The host then falls back to AV1 and
  // starts both sound and clipboard.
  LoginStart none = apply_login_options(nullptr, false, s);
  EXPECT_EQ(none.codec, VideoCodec::Av1);
  EXPECT_EQ(s.fps.load(), 15u);
  EXPECT_TRUE(none.start_audio);
  EXPECT_TRUE(none.start_clipboard);

  // Options that lack the decoding part lead to the same codec as no options at all.
  OptionValues no_decoding;
  EXPECT_EQ(choose_codec(&no_decoding), VideoCodec::Av1);

  // The second argument marks a file transfer session, which starts neither stream, even though no
  // option asked for that.
  LoginStart files = apply_login_options(nullptr, true, s);
  EXPECT_FALSE(files.start_audio);
  EXPECT_FALSE(files.start_clipboard);
}

// The custom quality sits in the twelve bits above the low eight and is multiplied by 3: 0x1400
// holds 20, so 60 %. The result is kept between 20 and 400. 0x100000 sets a bit above those
// twelve, so the quality reads as 0 and nothing changes. With 0 or -1 the preset decides instead.
TEST(HostOptions, QualityAndFrameRate) {
  struct Case {
    int32_t custom;
    int32_t preset;
    uint32_t quality;  // from a starting 100
  } cases[] = {
      {0x1400, 0, 60},
      {0x100, 0, 20},        // 3 % clamped up
      {0x86400, 0, 400},     // 0x864 * 3 = 6444 % clamped down
      {0x100000, 4, 100},    // quality bits 0: unchanged, preset not consulted
      {-1, 4, 200},          // not set: the preset decides
      {0, 2, 60},
      {0, 3, 100},
      {0, 7, 100},           // unknown preset
  };
  for (const auto& c : cases) {
    VideoSettings s;
    OptionValues o;
    o.custom_image_quality = c.custom;
    o.image_quality = c.preset;
    apply_video_options(o, s);
    EXPECT_EQ(s.quality_percent.load(), c.quality) << std::hex << c.custom << " " << c.preset;
    // The counter moves only when the stored quality really changes; every case starts from a new
    // object at 100.
    EXPECT_EQ(s.changes.load(), c.quality == 100 ? 0u : 1u);
  }

  VideoSettings s;
  OptionValues best;
  best.image_quality = 4;
  apply_video_options(best, s);
  // Applying the same preset again leaves the quality at 200, so the counter stays at 1.
  apply_video_options(best, s);
  EXPECT_EQ(s.changes.load(), 1u);

  // These cases share one settings object, so their order matters: 200 is cut to 60, 45 is stored,
  // and 0 and -5 leave that 45 in place.
  for (auto [fps, expected] : {std::pair{200, 60u}, {45, 45u}, {0, 45u}, {-5, 45u}}) {
    OptionValues o;
    o.custom_fps = fps;
    apply_video_options(o, s);
    EXPECT_EQ(s.fps.load(), expected) << fps;
  }
  EXPECT_EQ(s.changes.load(), 1u);  // the frame rate never raises the counter
}

TEST(HostOptions, SessionStreamSwitches) {
  VideoSettings s;
  // The fields say "disable", so 1 asks for the stream to run and 2 for it to stop, while 0 says
  // nothing about it.
  auto with = [](int32_t audio, int32_t clip) {
    OptionValues o;
    o.disable_audio = audio;
    o.disable_clipboard = clip;
    return o;
  };
  using SC = StreamChange;
  // A change is reported only where the wish differs from what is running, so repeating an option
  // neither starts a stream twice nor stops one that is not there.
  struct Case {
    OptionValues option;
    bool file_transfer, audio_running, clip_running;
    SC audio, clip;
  } cases[] = {
      {with(1, 0), false, false, false, SC::Start, SC::None},
      {with(1, 0), false, true, false, SC::None, SC::None},   // already running
      {with(2, 0), false, true, false, SC::Stop, SC::None},
      {with(2, 0), false, false, false, SC::None, SC::None},  // nothing to stop
      {with(0, 0), false, true, true, SC::None, SC::None},
      {with(0, 2), false, true, true, SC::None, SC::Stop},
      {with(1, 1), true, false, false, SC::None, SC::None},   // file transfer starts nothing
      {with(0, 1), false, false, false, SC::None, SC::Start},
  };
  for (const auto& c : cases) {
    auto got = apply_session_options(c.option, c.file_transfer, c.audio_running, c.clip_running, s);
    EXPECT_EQ(got.audio, c.audio);
    EXPECT_EQ(got.clipboard, c.clip);
  }
}

TEST(ControllerOptions, PageCommands) {
  // Builders return an empty optional for names they don't know, so a bad page command sends
  // nothing.
  EXPECT_EQ(build_quality_option("low")->image_quality, 2);
  EXPECT_EQ(build_quality_option("best")->image_quality, 4);
  EXPECT_FALSE(build_quality_option("ultra"));
  EXPECT_EQ(build_fps_option(1)->custom_fps, 1);
  // The controller lets 1 to 120 through, although the host cuts higher rates to 60 when it
  // applies them.
  EXPECT_EQ(build_fps_option(120)->custom_fps, 120);
  EXPECT_FALSE(build_fps_option(0));
  EXPECT_FALSE(build_fps_option(121));
  EXPECT_EQ(build_toggle_option("block_input", true)->block_input, kOptionOn);
  EXPECT_EQ(build_toggle_option("follow_remote_window", false)->follow_remote_window, kOptionOff);
  EXPECT_FALSE(build_toggle_option("privacy_mode", true));

  CodecSettings c;
  c.prefer = "vp9";
  // One i444 switch sets the flag for each decoder that is on: VP9 and AV1 get it, H.264, which is
  // not enabled, does not.
  c.vp9 = c.av1 = c.i444 = true;
  OptionValues o = build_codec_option(c);
  ASSERT_TRUE(o.supported_decoding);
  EXPECT_EQ(o.supported_decoding->prefer, 1);
  EXPECT_TRUE(o.supported_decoding->i444->vp9);
  EXPECT_TRUE(o.supported_decoding->i444->av1);
  EXPECT_FALSE(o.supported_decoding->i444->h264);
  EXPECT_EQ(o.supported_decoding->prefer_chroma, 1);
}

// The limit depends on the codec: 2560x1440 stays whole for H.264 but is halved for AV1. Sides are
// made even afterwards, and also when nothing was halved.
TEST(DisplaySize, HalvedAboveTheCodecLimit) {
  struct Case {
    int32_t w, h;
    VideoCodec codec;
    int32_t fw, fh;
  } cases[] = {
      {3840, 2160, VideoCodec::H264, 1920, 1080},
      {2560, 1440, VideoCodec::H264, 2560, 1440},
      {2560, 1440, VideoCodec::Av1, 1280, 720},
      {1280, 1024, VideoCodec::Av1, 1280, 1024},
      {1366, 767, VideoCodec::H264, 1366, 766},  // odd height rounded down
      {2562, 1443, VideoCodec::Av1, 1280, 720},  // 1281 x 721 rounded down
  };
  for (const auto& c : cases) {
    auto s = frame_size_for_display(c.w, c.h, c.codec);
    EXPECT_EQ(s.width, c.fw) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.fh) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace pemvo::rd_core
