// Rules that both ends of a session apply to the messages they exchange:
// login digest and answers, delay probes, media conversions, control
// signals, clipboard text and the rendezvous answer tables.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemvo::rd_core {

using Bytes = std::vector<uint8_t>;

// ---- login ----

using Digest = std::array<uint8_t, 32>;

// SHA-256(password || salt): what a host stores and what a controller may
// hold instead of the password.
Digest password_first_stage(std::string_view password, std::string_view salt);
// SHA-256(first_stage || challenge): the `password` field of a login request.
Digest login_digest_from_first_stage(const Digest& first_stage, std::string_view challenge);
Digest login_digest(std::string_view password, std::string_view salt, std::string_view challenge);

// How a controller reads the `error` of a login answer.
enum class LoginErrorKind {
  NoPasswordAccess,  // "No Password Access"
  TwoFactorRequired,  // "2FA Required"
  WrongTwoFactor,     // "Wrong 2FA Code"
  PasswordError,      // mentions "Password"/"password" after a hash arrived
  Other,
};
LoginErrorKind classify_login_error(std::string_view text, bool hash_received);

inline constexpr std::string_view kNoPasswordAccess = "No Password Access";
inline constexpr std::string_view kTwoFactorRequired = "2FA Required";
inline constexpr std::string_view kWrongTwoFactor = "Wrong 2FA Code";

// The second-factor code as sent: every white-space character removed.
// Nothing when no code is left.
std::optional<std::string> normalize_2fa_code(std::string_view typed);

// ---- delay probes ----

enum class DelayProbeAction { Echo, Measure, Ignore };
// What a side does with a received probe: the controller echoes the host's
// probes and ignores its own; the host echoes the controller's and measures
// its own.
DelayProbeAction controller_probe_action(bool from_client);
DelayProbeAction host_probe_action(bool from_client);
// The host's probe time: wall-clock milliseconds, 0 before 1970.
int64_t host_probe_time_ms(int64_t unix_micros);

// ---- video, audio, cursor ----

// The display byte of a video item: clamped to 0..255.
uint8_t video_display_byte(int32_t display);

enum class VideoMember { None, Vp9, Rgb, Yuv, H264, H265, Vp8, Av1 };
// Codec number for the page (1 VP9, 2 VP8, 3 AV1, 4 H.264, 5 H.265); nothing
// for a member that is not played.
std::optional<uint8_t> video_codec_number(VideoMember member);

inline constexpr size_t kMaxAudioPacket = 4096;
bool audio_packet_acceptable(size_t size);

// H.264 presentation time of the n-th picture: its sample time
// (n * (10,000,000 / fps), 100 ns units) in milliseconds.
int64_t h264_pts_ms(uint64_t picture_index, uint32_t fps);

// A cursor image's pixels (width * height * 4 bytes), or nothing when the
// size, the hot spot or the compressed pixels are out of bounds.
std::optional<Bytes> decode_cursor_pixels(int32_t width, int32_t height, int32_t hotx,
                                          int32_t hoty, std::span<const uint8_t> colors);

// ---- control signals ----

// The page's name for a permission number; nothing for numbers without one.
std::optional<std::string_view> permission_name(int32_t permission);
bool audio_format_acceptable(uint32_t sample_rate, uint32_t channels);
struct BlockInputReport {
  bool on = false;
  bool ok = false;
};
std::optional<BlockInputReport> block_input_report(int32_t state);

// What a controller sends for its page's `displays` command.
struct DisplaysPlan {
  std::optional<int32_t> switch_to;  // only for exactly one display
  std::vector<int32_t> capture_set;  // empty: send nothing at all
  std::vector<int32_t> refresh;      // one refresh per display, in order
};
// Negative and repeated numbers are dropped; at most the first 16 distinct
// displays are taken.
inline constexpr size_t kMaxCapturedDisplays = 16;
DisplaysPlan plan_displays(std::span<const int32_t> requested);

// The host's new captured list for a capture request; nothing when the
// result is empty (the list stays as it was).
std::optional<std::vector<int32_t>> apply_capture_displays(std::span<const int32_t> current,
                                                           int32_t display_count,
                                                           std::span<const int32_t> add,
                                                           std::span<const int32_t> sub,
                                                           std::span<const int32_t> set);

// Whether the host switches to `display` (a valid index other than the one
// being shown).
bool host_should_switch_display(int32_t display, int32_t current, int32_t display_count);

inline constexpr size_t kMaxChatText = 1048576;

// ---- clipboard ----

struct ClipboardLimits {
  size_t max_decompressed;
  std::optional<size_t> max_plain;  // nothing: no limit beyond "not empty"
};
inline constexpr ClipboardLimits kHostClipboardLimits{8388608, 8388608};
inline constexpr ClipboardLimits kControllerClipboardLimits{16777216, std::nullopt};
inline constexpr size_t kControllerClipboardSendLimit = 1048576;

struct ClipboardValues {
  bool compress = false;
  std::span<const uint8_t> content;
  int32_t format = 0;
};

// The text a received clipboard message yields, or nothing.
std::optional<std::string> clipboard_text(const ClipboardValues& clip,
                                          const ClipboardLimits& limits);
// The first element of a multi-clipboard message that yields text. The
// elements share one budget of `max_decompressed` decompressed bytes; an
// element that would pass it fails and no later one is tried.
std::optional<std::string> first_clipboard_text(std::span<const ClipboardValues> clips,
                                                const ClipboardLimits& limits);

// ---- rendezvous ----

struct PunchFailure {
  std::string code;
  std::string text;
};
// The failure a punch answer without an address reports.
PunchFailure punch_failure(std::string_view other_failure, int32_t failure);

enum class RegisterPkOutcome {
  Registered,   // OK
  IdTaken,      // UUID_MISMATCH, ID_EXISTS: make a new ID
  TooFrequent,  // wait for the next tick
  Failed,       // log the value
};
RegisterPkOutcome classify_register_pk_result(int32_t result);

}  // namespace pemvo::rd_core
