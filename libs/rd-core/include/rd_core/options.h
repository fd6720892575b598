// Session options: what the controller asks for (quality, frame rate,
// codecs, on/off switches) and how the host applies it. Plain values here;
// the message types map onto them field by field.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pemvo::rd_core {

// On/off options travel as three values.
inline constexpr int32_t kOptionUnset = 0;
inline constexpr int32_t kOptionOff = 1;
inline constexpr int32_t kOptionOn = 2;

enum class PreferCodec : int32_t { None = 0, Vp9 = 1, H264 = 2, H265 = 3, Vp8 = 4, Av1 = 5 };

struct CodecAbilityValues {
  bool vp8 = false;
  bool vp9 = false;
  bool av1 = false;
  bool h264 = false;
  bool h265 = false;
};

struct SupportedDecodingValues {
  int32_t ability_vp9 = 0;
  int32_t ability_h264 = 0;
  int32_t ability_h265 = 0;
  int32_t prefer = 0;
  int32_t ability_vp8 = 0;
  int32_t ability_av1 = 0;
  std::optional<CodecAbilityValues> i444;
  int32_t prefer_chroma = 0;
};

// The interpreted fields of the options message (the carried-only numbered
// options are left to the message type).
struct OptionValues {
  int32_t image_quality = 0;
  int32_t lock_after_session_end = 0;
  int32_t show_remote_cursor = 0;
  int32_t block_input = 0;
  int32_t custom_image_quality = 0;
  int32_t disable_audio = 0;
  int32_t disable_clipboard = 0;
  std::optional<SupportedDecodingValues> supported_decoding;
  int32_t custom_fps = 0;
  int32_t follow_remote_cursor = 0;
  int32_t follow_remote_window = 0;
};

// ---- controller side ----

// The decoders a controller session offers, and which one it prefers.
struct CodecSettings {
  std::string_view prefer;  // "vp9", "h264", "h265", "vp8", "av1" or anything else
  bool vp9 = false;
  bool vp8 = false;
  bool av1 = false;
  bool h264 = false;
  bool h265 = false;
  bool i444 = false;
};

SupportedDecodingValues build_supported_decoding(const CodecSettings& codecs);

// The options sent with the login: remote cursor off, sound off, decoders
// from the settings with 4:4:4 off.
OptionValues build_login_options(const CodecSettings& codecs);

// Page commands during the session; nothing when the command is out of range.
std::optional<OptionValues> build_quality_option(std::string_view level);
std::optional<OptionValues> build_fps_option(int64_t fps);
OptionValues build_codec_option(const CodecSettings& codecs);
std::optional<OptionValues> build_toggle_option(std::string_view name, bool on);

// ---- host side ----

enum class VideoCodec { H264, Av1 };

// Video settings the session shares with its capture and encoding thread.
// `changes` rises whenever the quality changes, telling the encoder to be
// rebuilt.
struct VideoSettings {
  std::atomic<uint32_t> quality_percent{100};
  std::atomic<uint32_t> fps{30};
  std::atomic<uint32_t> share_percent{100};
  std::atomic<uint32_t> changes{0};
};

// AV1 unless the controller decodes H.264 and does not prefer AV1.
VideoCodec choose_codec(const OptionValues* option);

// The quality an options message asks for, before clamping; nothing when it
// leaves the quality alone.
std::optional<uint32_t> requested_quality(const OptionValues& option);

// Quality (clamped to 20..400, counter raised on change) and frame rate
// (capped at 60); the other fields are not looked at.
void apply_video_options(const OptionValues& option, VideoSettings& settings);

struct LoginStart {
  VideoCodec codec = VideoCodec::Av1;
  bool start_audio = false;
  bool start_clipboard = false;
};

// Applied when a login succeeds: picks the codec, resets the video settings
// (15 fps for AV1, 30 for H.264, quality and share 100 %), applies the
// options, and says which streams to start. A file-transfer session starts
// neither stream.
LoginStart apply_login_options(const OptionValues* option, bool file_transfer,
                               VideoSettings& settings);

enum class StreamChange { None, Start, Stop };
struct StreamChanges {
  StreamChange audio = StreamChange::None;
  StreamChange clipboard = StreamChange::None;
};

// Applied for an options message that arrives during the session.
StreamChanges apply_session_options(const OptionValues& option, bool file_transfer,
                                    bool audio_running, bool clipboard_running,
                                    VideoSettings& settings);

// Width and height of the frames sent for a display: halved when wider than
// 2560 (H.264) or 1280 (AV1), then rounded down to even numbers.
struct FrameSize {
  int32_t width = 0;
  int32_t height = 0;
};
FrameSize frame_size_for_display(int32_t width, int32_t height, VideoCodec codec);

}  // namespace pemvo::rd_core
