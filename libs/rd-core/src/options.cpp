/*
 * Builds the option messages a controller sends and applies received ones to a session's video
 * settings, audio and clipboard. Each builder fills only the fields it is about, and the applying
 * side acts only on values it recognises, so one message can change one setting.
 * apply_login_options comes first, because it stores defaults before overlaying the message;
 * apply_session_options then handles later changes without resetting anything. Both write through
 * apply_video_options into the atomics of VideoSettings.
 */
#include "rd_core/options.h"

#include <algorithm>

namespace pemvo::rd_core {

SupportedDecodingValues build_supported_decoding(const CodecSettings& c) {
  SupportedDecodingValues d;
  d.ability_vp9 = c.vp9 ? 1 : 0;
  d.ability_h264 = c.h264 ? 1 : 0;
  d.ability_h265 = c.h265 ? 1 : 0;
  d.ability_vp8 = c.vp8 ? 1 : 0;
  d.ability_av1 = c.av1 ? 1 : 0;
  PreferCodec prefer = PreferCodec::None;
  // A preference counts only when that codec is also enabled. Asking for "h265" with h265 off, or
  // an unknown name, leaves None.
  if (c.prefer == "vp9" && c.vp9) prefer = PreferCodec::Vp9;
  if (c.prefer == "h264" && c.h264) prefer = PreferCodec::H264;
  if (c.prefer == "h265" && c.h265) prefer = PreferCodec::H265;
  if (c.prefer == "vp8" && c.vp8) prefer = PreferCodec::Vp8;
  if (c.prefer == "av1" && c.av1) prefer = PreferCodec::Av1;
  d.prefer = static_cast<int32_t>(prefer);
  CodecAbilityValues i444;
  // 4:4:4 is announced only for VP9 and AV1, and only when the codec itself is enabled.
  i444.vp9 = c.i444 && c.vp9;
  i444.av1 = c.i444 && c.av1;
  d.i444 = i444;
  d.prefer_chroma = c.i444 ? 1 : 0;
  return d;
}

OptionValues build_login_options(const CodecSettings& codecs) {
  // Works on a copy with 4:4:4 switched off, so the login never announces it; build_codec_option
  // passes the caller's setting through.
  CodecSettings no444 = codecs;
  no444.i444 = false;
  OptionValues o;
  o.show_remote_cursor = kOptionOff;
  o.disable_audio = kOptionOn;
  o.supported_decoding = build_supported_decoding(no444);
  return o;
}

std::optional<OptionValues> build_quality_option(std::string_view level) {
  OptionValues o;
  if (level == "low") {
    // The numbers 2, 3 and 4 are the ones requested_quality turns into 60, 100 and 200 percent.
    o.image_quality = 2;
  } else if (level == "balanced") {
    o.image_quality = 3;
  } else if (level == "best") {
    o.image_quality = 4;
  } else {
    return std::nullopt;
  }
  return o;
}

std::optional<OptionValues> build_fps_option(int64_t fps) {
  // Checked in 64 bits before narrowing, so a huge value cannot wrap into the range. Up to 120 may
  // be requested, though apply_video_options stores at most 60.
  if (fps < 1 || fps > 120) return std::nullopt;
  OptionValues o;
  o.custom_fps = static_cast<int32_t>(fps);
  return o;
}

OptionValues build_codec_option(const CodecSettings& codecs) {
  OptionValues o;
  o.supported_decoding = build_supported_decoding(codecs);
  return o;
}

std::optional<OptionValues> build_toggle_option(std::string_view name, bool on) {
  OptionValues o;
  // Off is sent as an explicit value. stream_change relies on this: it starts a stream on
  // kOptionOff but does nothing for a field holding neither value.
  const int32_t v = on ? kOptionOn : kOptionOff;
  if (name == "lock_after_session_end") {
    o.lock_after_session_end = v;
  } else if (name == "show_remote_cursor") {
    o.show_remote_cursor = v;
  } else if (name == "block_input") {
    o.block_input = v;
  } else if (name == "disable_audio") {
    o.disable_audio = v;
  } else if (name == "disable_clipboard") {
    o.disable_clipboard = v;
  } else if (name == "follow_remote_cursor") {
    o.follow_remote_cursor = v;
  } else if (name == "follow_remote_window") {
    o.follow_remote_window = v;
  } else {
    return std::nullopt;
  }
  return o;
}

VideoCodec choose_codec(const OptionValues* option) {
  if (option == nullptr || !option->supported_decoding) return VideoCodec::Av1;
  const auto& d = *option->supported_decoding;
  // H.264 needs a peer that announces it and does not prefer AV1. A peer with H.264 that prefers
  // VP9 therefore still gets H.264.
  if (d.prefer == static_cast<int32_t>(PreferCodec::Av1) || d.ability_h264 < 1) {
    return VideoCodec::Av1;
  }
  return VideoCodec::H264;
}

std::optional<uint32_t> requested_quality(const OptionValues& o) {
  if (o.custom_image_quality > 0) {
    // The custom value sits in bits 8 to 19 and is tripled: 12800 is 50 << 8 and gives 150. A
    // positive value below 256 gives nothing, and the preset is not consulted either.
    uint32_t q = ((static_cast<uint32_t>(o.custom_image_quality) >> 8) & 0xFFF) * 3;
    if (q == 0) return std::nullopt;
    return q;
  }
  switch (o.image_quality) {
    case 2: return 60;
    case 3: return 100;
    case 4: return 200;
    default: return std::nullopt;
  }
}

void apply_video_options(const OptionValues& o, VideoSettings& s) {
  if (auto q = requested_quality(o)) {
    uint32_t clamped = std::clamp<uint32_t>(*q, 20, 400);
    // exchange returns the previous value, so `changes` rises only when the quality really
    // differs; resending the same level is not counted.
    if (s.quality_percent.exchange(clamped) != clamped) s.changes.fetch_add(1);
  }
  if (o.custom_fps > 0) {
    // A frame rate change does not touch `changes`.
    s.fps.store(static_cast<uint32_t>(std::min<int32_t>(o.custom_fps, 60)));
  }
}

LoginStart apply_login_options(const OptionValues* option, bool file_transfer,
                               VideoSettings& s) {
  LoginStart start;
  start.codec = choose_codec(option);
  // Defaults must be stored before the options are applied, or they would overwrite the
  // controller's choices. A "best" login thus goes from 100 to 200 and counts as one change, while
  // "balanced" stays at 100 and counts as none.
  s.fps.store(start.codec == VideoCodec::Av1 ? 15 : 30);
  s.quality_percent.store(100);
  s.share_percent.store(100);
  if (option != nullptr) apply_video_options(*option, s);
  if (!file_transfer) {
    // Audio and clipboard start unless explicitly disabled, so a login without options starts
    // both.
    start.start_audio = option == nullptr || option->disable_audio != kOptionOn;
    start.start_clipboard = option == nullptr || option->disable_clipboard != kOptionOn;
  }
  return start;
}

namespace {
StreamChange stream_change(int32_t disable, bool running, bool file_transfer) {
  // Stopping is allowed in a file transfer session too; only starting is barred there. Repeating a
  // request for the current state gives None.
  if (disable == kOptionOn) return running ? StreamChange::Stop : StreamChange::None;
  if (disable == kOptionOff && !running && !file_transfer) return StreamChange::Start;
  return StreamChange::None;
}
}  // namespace

StreamChanges apply_session_options(const OptionValues& o, bool file_transfer,
                                    bool audio_running, bool clipboard_running,
                                    VideoSettings& s) {
  StreamChanges c;
  c.audio = stream_change(o.disable_audio, audio_running, file_transfer);
  apply_video_options(o, s);
  c.clipboard = stream_change(o.disable_clipboard, clipboard_running, file_transfer);
  return c;
}

FrameSize frame_size_for_display(int32_t width, int32_t height, VideoCodec codec) {
  const int32_t limit = codec == VideoCodec::H264 ? 2560 : 1280;
  // The size is halved once at most, and only the width is tested. With AV1, 1366 × 768 becomes
  // 683 × 384, and clearing the low bit makes it 682 × 384, since 4:2:0 chroma needs even sides.
  if (width > limit) {
    width /= 2;
    height /= 2;
  }
  return {width & ~1, height & ~1};
}

}  // namespace pemvo::rd_core
