/*
 * Holds the decisions both ends of a session make about login, delay probes, media, displays,
 * clipboard and rendezvous replies. Apart from the digests and the decompression, these are small
 * mappings and range checks on plain values, with an empty optional where the input has no
 * acceptable meaning. Nothing is remembered between calls, so callers pass in the current state
 * and carry out the result themselves. The clipboard path is the longest: first_clipboard_text
 * hands a shrinking budget to clipboard_text_within, which checks the decompressed text through
 * Utf8InPieces before it allocates the string.
 */
#include "rd_core/exchange_rules.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/unicode.h"
#include "base/zstd.h"
#include "rd_core/crypto.h"
#include "rd_core/input.h"

namespace pemvo::rd_core {

// ---- login ----

Digest password_first_stage(std::string_view password, std::string_view salt) {
  // SHA-256 over the password followed directly by the salt. The challenge is left out, so one
  // first stage can serve many challenges through login_digest_from_first_stage.
  crypto_init();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()),
                            password.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(salt.data()),
                            salt.size());
  Digest d;
  crypto_hash_sha256_final(&st, d.data());
  sodium_memzero(&st, sizeof st);
  return d;
}

Digest login_digest_from_first_stage(const Digest& first_stage, std::string_view challenge) {
  crypto_init();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // The first stage is hashed as raw digest bytes, not as hex or base64 text, and it comes before
  // the challenge; both ends must keep this order to get equal digests.
  crypto_hash_sha256_update(&st, first_stage.data(), first_stage.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(challenge.data()),
                            challenge.size());
  Digest d;
  crypto_hash_sha256_final(&st, d.data());
  sodium_memzero(&st, sizeof st);
  return d;
}

Digest login_digest(std::string_view password, std::string_view salt,
                    std::string_view challenge) {
  Digest first = password_first_stage(password, salt);
  Digest d = login_digest_from_first_stage(first, challenge);
  // The first stage is enough to answer any challenge for this salt without the password, so it is
  // wiped like the password's own hash state.
  sodium_memzero(first.data(), first.size());
  return d;
}

LoginErrorKind classify_login_error(std::string_view text, bool hash_received) {
  // Whole-text matches come first, so a fixed text that happens to contain "Password" keeps its
  // own kind. The looser search below counts only once a hash has been received, and knows just
  // the two spellings: "PASSWORD" gives Other.
  if (text == kNoPasswordAccess) return LoginErrorKind::NoPasswordAccess;
  if (text == kTwoFactorRequired) return LoginErrorKind::TwoFactorRequired;
  if (text == kWrongTwoFactor) return LoginErrorKind::WrongTwoFactor;
  if (hash_received && (text.find("Password") != std::string_view::npos ||
                        text.find("password") != std::string_view::npos)) {
    return LoginErrorKind::PasswordError;
  }
  return LoginErrorKind::Other;
}

std::optional<std::string> normalize_2fa_code(std::string_view typed) {
  std::string out;
  size_t i = 0;
  while (i < typed.size()) {
    // Any white space, ASCII or Unicode, is dropped wherever it stands.
    std::string_view rest = typed.substr(i);
    std::string_view trimmed = trim_unicode_space(rest);
    // Only the space cut from the front counts here; the trimmed tail is looked at again on later
    // rounds. For "12 34" the third round skips one byte and the result is "1234". If only space
    // is left, the trimmed view starts at the end of `rest` and the loop finishes. Whether the
    // rest are digits is not checked.
    size_t skipped = static_cast<size_t>(trimmed.data() - rest.data());
    if (skipped > 0) {
      i += skipped;
      continue;
    }
    out += typed[i++];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- delay probes ----

DelayProbeAction controller_probe_action(bool from_client) {
  // The flag tells which end started the probe. The controller echoes the host's probes and
  // ignores its own coming back; the host echoes the controller's and measures its own, so an echo
  // must keep the flag as received.
  return from_client ? DelayProbeAction::Ignore : DelayProbeAction::Echo;
}

DelayProbeAction host_probe_action(bool from_client) {
  return from_client ? DelayProbeAction::Echo : DelayProbeAction::Measure;
}

int64_t host_probe_time_ms(int64_t unix_micros) {
  return unix_micros < 0 ? 0 : unix_micros / 1000;
}

// ---- video, audio, cursor ----

uint8_t video_display_byte(int32_t display) {
  // Clamped before the cast, since a bare cast would wrap: 300 becomes 255 rather than 44, and -1
  // becomes 0.
  return static_cast<uint8_t>(std::clamp(display, 0, 255));
}

// These numbers differ from PreferCodec: 2 is Vp8 here but H264 there, so the two must not be
// exchanged.
std::optional<uint8_t> video_codec_number(VideoMember member) {
  switch (member) {
    case VideoMember::Vp9: return 1;
    case VideoMember::Vp8: return 2;
    case VideoMember::Av1: return 3;
    case VideoMember::H264: return 4;
    case VideoMember::H265: return 5;
    default: return std::nullopt;
  }
}

bool audio_packet_acceptable(size_t size) { return size <= kMaxAudioPacket; }

int64_t h264_pts_ms(uint64_t picture_index, uint32_t fps) {
  if (fps == 0) return 0;
  // Time in units of 100 ns, with the frame duration rounded down before multiplying. At 30 fps a
  // frame lasts 333333 units, so picture 30 is at 9999990 units, which gives 999 ms and not 1000.
  const uint64_t sample_time = picture_index * (10000000ULL / fps);
  return static_cast<int64_t>(sample_time / 10000);
}

std::optional<Bytes> decode_cursor_pixels(int32_t width, int32_t height, int32_t hotx,
                                          int32_t hoty, std::span<const uint8_t> colors) {
  // The size limits come first because they bound the buffer computed below: at most 512 * 512 * 4
  // = 1,048,576 bytes. The hotspot must lie inside the image.
  if (width < 1 || width > 512 || height < 1 || height > 512) return std::nullopt;
  if (hotx < 0 || hotx >= width || hoty < 0 || hoty >= height) return std::nullopt;
  const size_t want = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  // The cap stops output beyond the expected size, and the size check below also refuses an image
  // that comes out short.
  auto pixels = base::zstd_decompress_capped(colors, {.max_output = want});
  if (!pixels || pixels->size() != want) return std::nullopt;
  return std::move(*pixels);
}

// ---- control signals ----

std::optional<std::string_view> permission_name(int32_t permission) {
  switch (permission) {
    case 0: return "keyboard";
    case 2: return "clipboard";
    case 3: return "audio";
    case 4: return "file";
    case 5: return "restart";
    case 6: return "recording";
    case 7: return "block_input";
    case 8: return "privacy_mode";
    default: return std::nullopt;
  }
}

bool audio_format_acceptable(uint32_t sample_rate, uint32_t channels) {
  return sample_rate >= 8000 && sample_rate <= 48000 && (channels == 1 || channels == 2);
}

std::optional<BlockInputReport> block_input_report(int32_t state) {
  // States 2 to 5 pack two flags: 2 and 3 set the first, 2 and 4 set the second.
  switch (state) {
    case 2: return BlockInputReport{true, true};
    case 3: return BlockInputReport{true, false};
    case 4: return BlockInputReport{false, true};
    case 5: return BlockInputReport{false, false};
    default: return std::nullopt;
  }
}

DisplaysPlan plan_displays(std::span<const int32_t> requested) {
  DisplaysPlan plan;
  for (int32_t d : requested) {
    // Counts accepted displays, so negative and repeated numbers do not use up the limit. The
    // request's order is kept: 2, -1, 2 yields just display 2, which then also becomes switch_to.
    if (plan.capture_set.size() == kMaxCapturedDisplays) break;
    if (d < 0) continue;
    if (std::find(plan.capture_set.begin(), plan.capture_set.end(), d) != plan.capture_set.end())
      continue;
    plan.capture_set.push_back(d);
  }
  if (plan.capture_set.size() == 1) plan.switch_to = plan.capture_set.front();
  plan.refresh = plan.capture_set;
  return plan;
}

std::optional<std::vector<int32_t>> apply_capture_displays(std::span<const int32_t> current,
                                                           int32_t display_count,
                                                           std::span<const int32_t> add,
                                                           std::span<const int32_t> sub,
                                                           std::span<const int32_t> set) {
  auto valid = [&](int32_t n) { return n >= 0 && n < display_count; };
  auto contains = [](std::span<const int32_t> list, int32_t n) {
    return std::find(list.begin(), list.end(), n) != list.end();
  };
  std::vector<int32_t> next;
  // A non-empty `set` replaces the whole selection, and `current`, `add` and `sub` are then
  // ignored. Otherwise `sub` wins over `add`: with 3 displays, current 0 and 1, add 1 and 2, sub
  // 1, the result is 0 and 2.
  if (!set.empty()) {
    for (int32_t n : set)
      if (valid(n)) next.push_back(n);
  } else {
    for (int32_t n : current)
      if (!contains(sub, n)) next.push_back(n);
    for (int32_t n : add)
      if (valid(n) && !contains(sub, n)) next.push_back(n);
  }
  // Sorting must come before unique, which drops only neighbouring duplicates.
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  // An empty selection is reported as nothing, so a caller never receives an empty list to
  // capture.
  if (next.empty()) return std::nullopt;
  return next;
}

bool host_should_switch_display(int32_t display, int32_t current, int32_t display_count) {
  return display >= 0 && display < display_count && display != current;
}

// ---- clipboard ----

namespace {

// UTF-8 checked piece by piece: a character cut between two pieces is
// checked once it is whole.
class Utf8InPieces {
 public:
  void add(std::span<const uint8_t> piece) {
    if (!valid_) return;
    if (held_ > 0) {
      // Completes the character held from earlier pieces. With E2 held, 3 bytes are wanted and up
      // to 2 are taken from this piece; if it brings only one, the character goes on waiting.
      const size_t want = sequence_length(held_bytes_[0]);
      const size_t take = std::min(want - held_, piece.size());
      std::memcpy(held_bytes_ + held_, piece.data(), take);
      held_ += take;
      piece = piece.subspan(take);
      if (held_ < want) return;
      valid_ = base::is_valid_utf8(std::span<const uint8_t>(held_bytes_, held_));
      held_ = 0;
      if (!valid_) return;
    }
    // A character cut at the end waits for the rest.
    size_t cut = piece.size();
    // Looks back over at most 3 bytes for the last lead byte. For a piece ending in E2 82, the
    // lead is 2 back but announces 3 bytes, so both are held. A complete 4-byte character has its
    // lead 4 back, is not reached, and stays in the piece.
    for (size_t back = 1; back <= std::min<size_t>(3, piece.size()); ++back) {
      const uint8_t b = piece[piece.size() - back];
      if ((b & 0xC0) == 0x80) continue;
      if (sequence_length(b) > back) cut = piece.size() - back;
      break;
    }
    valid_ = base::is_valid_utf8(piece.first(cut));
    held_ = piece.size() - cut;
    if (held_ > 0) std::memcpy(held_bytes_, piece.data() + cut, held_);
  }
  // Bytes still held mean the text ended inside a character, so call this only after the last
  // piece.
  bool valid_whole() const { return valid_ && held_ == 0; }

 private:
  // The length a lead byte announces (1 for bytes that lead nothing; the
  // check refuses those).
  static size_t sequence_length(uint8_t lead) {
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  uint8_t held_bytes_[4] = {};
  size_t held_ = 0;
  bool valid_ = true;
};

// The text of one clipboard entry whose compressed content may produce at
// most `budget` bytes. `spent`: the decompressed bytes it cost. `over`: it
// would have produced more than the budget.
std::optional<std::string> clipboard_text_within(const ClipboardValues& clip,
                                                 const ClipboardLimits& limits, size_t budget,
                                                 size_t& spent, bool& over) {
  spent = 0;
  over = false;
  // Refused by its format before anything is decompressed.
  if (clip.format != 0) return std::nullopt;
  if (!clip.compress) {
    // Uncompressed content is measured against max_plain alone, if that is set. `spent` stays 0,
    // so such an entry takes nothing from the shared budget.
    if (limits.max_plain && clip.content.size() > *limits.max_plain) return std::nullopt;
    if (clip.content.empty() || !base::is_valid_utf8(clip.content)) return std::nullopt;
    return std::string(clip.content.begin(), clip.content.end());
  }
  // Decoded twice rather than gathered in a growing buffer: the first pass
  // checks the text piece by piece and learns its size, the second writes
  // it into a string of that size. A refused entry costs the decoder's window
  // and nothing more, a text its own size beside it. The whole entry is
  // decoded and charged even when its first piece is already refused.
  const base::ZstdLimits cap{.max_output = std::min(budget, limits.max_decompressed)};
  Utf8InPieces check;
  auto checked = base::zstd_decompress_pieces(clip.content, cap, spent,
                                              [&](std::span<const uint8_t> p) { check.add(p); });
  if (!checked.ok()) {
    // Separates running over the cap from damaged data: first_clipboard_text gives up on the
    // former but goes on to the next entry after the latter.
    over = checked.error().code() == std::errc::value_too_large;
    return std::nullopt;
  }
  if (spent == 0 || !check.valid_whole()) return std::nullopt;
  std::string text(spent, '\0');
  size_t at = 0;
  size_t again = 0;
  auto written = base::zstd_decompress_pieces(clip.content, cap, again, [&](std::span<const uint8_t> p) {
    // The copy is held to the room left in `text`, whatever the second pass delivers; a total that
    // differs from the first pass is refused below.
    const size_t n = std::min(p.size(), text.size() - at);
    std::memcpy(text.data() + at, p.data(), n);
    at += n;
  });
  if (!written.ok() || at != text.size()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> clipboard_text(const ClipboardValues& clip,
                                          const ClipboardLimits& limits) {
  size_t spent = 0;
  bool over = false;
  return clipboard_text_within(clip, limits, limits.max_decompressed, spent, over);
}

std::optional<std::string> first_clipboard_text(std::span<const ClipboardValues> clips,
                                                const ClipboardLimits& limits) {
  // All entries share one decompression budget: a message can carry
  // thousands of tiny frames that each expand to the full limit.
  size_t budget = limits.max_decompressed;
  for (const auto& c : clips) {
    size_t spent = 0;
    bool over = false;
    if (auto text = clipboard_text_within(c, limits, budget, spent, over)) return text;
    // Ends the search even if a later entry would fit. With a limit of 100, a refused entry that
    // expanded to 60 leaves 40; a next one expanding to 50 runs over, and the result is nothing.
    if (over) return std::nullopt;
    // The min keeps the unsigned budget from wrapping below zero.
    budget -= std::min(budget, spent);
  }
  return std::nullopt;
}

// ---- rendezvous ----

PunchFailure punch_failure(std::string_view other_failure, int32_t failure) {
  // A text from the server takes precedence over the numeric code, which is then not looked at.
  if (!other_failure.empty()) return {"other", std::string(other_failure)};
  switch (failure) {
    case 0: return {"id_not_exist", "ID does not exist"};
    case 2: return {"offline", "Remote desktop is offline"};
    case 3: return {"key_mismatch", "Key mismatch"};
    case 4: return {"key_overuse", "Key overuse"};
    default: return {"other", "other punch hole failure"};
  }
}

RegisterPkOutcome classify_register_pk_result(int32_t result) {
  switch (result) {
    case 0: return RegisterPkOutcome::Registered;
    case 2:
    // Results 2 and 3 are treated alike; 1 and unknown numbers count as Failed.
    case 3: return RegisterPkOutcome::IdTaken;
    case 4: return RegisterPkOutcome::TooFrequent;
    default: return RegisterPkOutcome::Failed;
  }
}

}  // namespace pemvo::rd_core
