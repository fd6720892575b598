/*
 * Checks the rules both ends follow during a session: login answers, delay probes, media limits,
 * display choice, clipboard text and rendezvous results. Mostly a test holds a table of inputs
 * with the expected answer and passes each row to one function, with values on both sides of a
 * limit. The zstd helper builds the compressed input for the cursor and clipboard tests. No test
 * relies on another having run.
 */
#include "rd_core/exchange_rules.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "test_util.h"

namespace pemvo::rd_core {
namespace {

using testing::hex;

// Compresses in one call into a buffer of the worst-case size, so lack of room cannot make it
// fail. The frame made this way also records the decoded size in its header.
Bytes zstd(const Bytes& plain) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(plain.size()));
  size_t n = ZSTD_compress2(ctx, out.data(), out.size(), plain.data(), plain.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(Login, DigestAndAnswers) {
  // Reference values from an independent SHA-256 (Python's hashlib).
  EXPECT_EQ(hex(password_first_stage("secret", "salt123")),
            "26535e844d7248c340575599f68d3cb60cb55f171af63e120ca502dae4c0a114");
  EXPECT_EQ(hex(login_digest("secret", "salt123", "challenge!")),
            "d19da88ce5bb8fea6294df32bcdb72339c1bce57f003f5f56d4b5085437a0a58");
  // The digest is built in two steps, password with salt and then the challenge. Someone who holds
  // just the first-stage value can therefore answer a new challenge without the password.
  EXPECT_EQ(login_digest_from_first_stage(password_first_stage("secret", "salt123"), "challenge!"),
            login_digest("secret", "salt123", "challenge!"));
  // An empty salt is allowed, and a password outside ASCII is hashed as its encoded bytes.
  EXPECT_EQ(hex(login_digest("密碼", "", "x")),
            "31d7d8c39df11a0b2b00e1f81a03b5390b1a61e81db054c0cbdd0e10b5900ed3");

  // Fixed texts are matched before the search for a password word, or "No Password Access" would
  // count as a password error. That search needs the hash flag and knows "Password" and "password"
  // but not "PASSWORD".
  struct Case {
    std::string_view text;
    bool hash;
    LoginErrorKind kind;
  } cases[] = {
      {"No Password Access", true, LoginErrorKind::NoPasswordAccess},
      {"2FA Required", true, LoginErrorKind::TwoFactorRequired},
      {"2FA Required ", true, LoginErrorKind::Other},  // whole-text comparison
      {"Wrong 2FA Code", false, LoginErrorKind::WrongTwoFactor},
      {"Wrong Password", true, LoginErrorKind::PasswordError},
      {"bad password given", true, LoginErrorKind::PasswordError},
      {"Wrong Password", false, LoginErrorKind::Other},
      {"PASSWORD", true, LoginErrorKind::Other},
      {"Offline", true, LoginErrorKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_login_error(c.text, c.hash), c.kind) << c.text;

  EXPECT_EQ(normalize_2fa_code(" 12 34\t56\n"), "123456");
  // The literals are split because a hex escape takes in every hex digit that follows it, so the 1
  // after \x80 would become part of the escape.
  EXPECT_EQ(normalize_2fa_code("\xE3\x80\x80" "123\xC2\xA0" "456"), "123456");
  // A code with nothing left after the spaces are removed gives no value, not an empty string.
  EXPECT_FALSE(normalize_2fa_code("   "));
  EXPECT_FALSE(normalize_2fa_code(""));
}

TEST(DelayProbe, WhoEchoes) {
  // For either value of the flag just one side echoes: the controller on false, the host on true.
  // If both echoed the same probe it would go back and forth without end.
  EXPECT_EQ(controller_probe_action(false), DelayProbeAction::Echo);
  EXPECT_EQ(controller_probe_action(true), DelayProbeAction::Ignore);
  EXPECT_EQ(host_probe_action(true), DelayProbeAction::Echo);
  EXPECT_EQ(host_probe_action(false), DelayProbeAction::Measure);
  // The input is divided by 1000 and the remaining 123 is dropped. An input of -1 gives 0, where
  // rounding down would give -1.
  EXPECT_EQ(host_probe_time_ms(1700000000000123), 1700000000000);
  EXPECT_EQ(host_probe_time_ms(-1), 0);
}

TEST(Media, VideoAudioLimits) {
  // Values outside 0 to 255 are moved to the nearest end, so they cannot wrap: 300 becomes 255 and
  // not 44.
  EXPECT_EQ(video_display_byte(-1), 0);
  EXPECT_EQ(video_display_byte(1), 1);
  EXPECT_EQ(video_display_byte(255), 255);
  EXPECT_EQ(video_display_byte(300), 255);
  EXPECT_EQ(video_codec_number(VideoMember::Vp9), 1);
  EXPECT_EQ(video_codec_number(VideoMember::Vp8), 2);
  EXPECT_EQ(video_codec_number(VideoMember::Av1), 3);
  EXPECT_EQ(video_codec_number(VideoMember::H264), 4);
  EXPECT_EQ(video_codec_number(VideoMember::H265), 5);
  // The uncompressed kinds and the unset member have no codec number.
  EXPECT_FALSE(video_codec_number(VideoMember::Rgb));
  EXPECT_FALSE(video_codec_number(VideoMember::Yuv));
  EXPECT_FALSE(video_codec_number(VideoMember::None));
  EXPECT_TRUE(audio_packet_acceptable(4096));
  EXPECT_FALSE(audio_packet_acceptable(4097));
  // 30 fps: 333,333 units of 100 ns per picture.
  EXPECT_EQ(h264_pts_ms(0, 30), 0);
  // The time per picture is already rounded down, and so is the result: 3 x 333,333 is 999,999
  // units, just under 100 ms, which gives 99.
  EXPECT_EQ(h264_pts_ms(3, 30), 99);
  EXPECT_EQ(h264_pts_ms(30, 30), 999);
}

TEST(Media, CursorImage) {
  // Four bytes per pixel. The cast comes first so that the product is computed as size_t.
  auto pixels = [](int w, int h) { return Bytes(static_cast<size_t>(w) * h * 4, 0x7F); };
  // A side may be 1 to 512 pixels, and the hot spot must lie inside the image. For a width of 4, x
  // = 3 is accepted while 4 and -1 are refused.
  struct Case {
    int32_t w, h, hotx, hoty;
    bool ok;
  } cases[] = {
      {512, 1, 0, 0, true}, {513, 1, 0, 0, false}, {0, 1, 0, 0, false}, {1, 512, 0, 511, true},
      {4, 4, 4, 0, false},  {4, 4, -1, 0, false},  {4, 4, 3, 3, true},  {4, 4, 0, 4, false},
  };
  for (const auto& c : cases) {
    Bytes p = c.w > 0 && c.h > 0 ? pixels(c.w, c.h) : Bytes{};
    auto got = decode_cursor_pixels(c.w, c.h, c.hotx, c.hoty, zstd(p));
    EXPECT_EQ(got.has_value(), c.ok) << c.w << "x" << c.h << " @" << c.hotx << "," << c.hoty;
    if (got) {
      EXPECT_EQ(*got, p);
    }
  }
  // The decoded length must be exactly 2 x 2 x 4 = 16 bytes. Here it is 17, and below it is 15.
  Bytes more = pixels(2, 2);
  more.push_back(1);
  EXPECT_FALSE(decode_cursor_pixels(2, 2, 0, 0, zstd(more)));
  Bytes less = pixels(2, 2);
  less.pop_back();
  EXPECT_FALSE(decode_cursor_pixels(2, 2, 0, 0, zstd(less)));
  EXPECT_FALSE(decode_cursor_pixels(2, 2, 0, 0, pixels(2, 2)));  // not compressed
}

TEST(Misc, ReportsAndChecks) {
  struct Perm {
    int32_t v;
    const char* name;
  } perms[] = {{0, "keyboard"}, {2, "clipboard"}, {3, "audio"},       {4, "file"},
               {5, "restart"},  {6, "recording"}, {7, "block_input"}, {8, "privacy_mode"}};
  for (const auto& p : perms) EXPECT_EQ(permission_name(p.v), p.name);
  // The numbering has a gap at 1, so a range check alone would not be enough.
  EXPECT_FALSE(permission_name(1));
  EXPECT_FALSE(permission_name(9));
  EXPECT_FALSE(permission_name(-1));

  EXPECT_TRUE(audio_format_acceptable(48000, 2));
  EXPECT_TRUE(audio_format_acceptable(8000, 1));
  EXPECT_FALSE(audio_format_acceptable(96000, 2));
  EXPECT_FALSE(audio_format_acceptable(7999, 1));
  EXPECT_FALSE(audio_format_acceptable(48000, 3));

  // One number carries two answers, whether blocking is on and whether the request worked: 3 means
  // on but failed, 4 means off and done. Numbers without such a meaning give no report.
  EXPECT_FALSE(block_input_report(0));
  EXPECT_FALSE(block_input_report(6));
  auto r = block_input_report(3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->on);
  EXPECT_FALSE(r->ok);
  r = block_input_report(4);
  EXPECT_FALSE(r->on);
  EXPECT_TRUE(r->ok);
}

TEST(Misc, DisplaySelection) {
  std::vector<int32_t> requested = {2, -1, 0, 2, 1};
  DisplaysPlan plan = plan_displays(requested);
  EXPECT_FALSE(plan.switch_to);
  // Negative and repeated entries are dropped and the order of first mention is kept. With more
  // than one display left there is no single one to switch to.
  EXPECT_EQ(plan.capture_set, (std::vector<int32_t>{2, 0, 1}));
  EXPECT_EQ(plan.refresh, plan.capture_set);
  std::vector<int32_t> one = {3, 3, -2};
  plan = plan_displays(one);
  // The repeated 3 counts once and -2 is dropped, so one display remains and the plan becomes a
  // switch to it.
  EXPECT_EQ(plan.switch_to, 3);
  EXPECT_EQ(plan.capture_set, (std::vector<int32_t>{3}));
  std::vector<int32_t> none = {-1};
  EXPECT_TRUE(plan_displays(none).capture_set.empty());
  // Sixteen distinct displays at most; repeats and negatives count for nothing.
  std::vector<int32_t> many = {0, 0, -1};
  for (int32_t d = 19; d >= 1; --d) many.push_back(d);
  plan = plan_displays(many);
  ASSERT_EQ(plan.capture_set.size(), 16u);
  EXPECT_EQ(plan.capture_set.front(), 0);
  // The set holds 0 and then 19 down to 5, which makes sixteen. If the limit counted raw entries,
  // the second 0 and the -1 would use up places and the list would end at 7.
  EXPECT_EQ(plan.capture_set.back(), 5);

  using V = std::vector<int32_t>;
  // A non-empty set replaces the current displays; otherwise add and sub change them. Results are
  // sorted, without repeats and below count: in the first row 5 is out of range, 1 is taken once
  // and 0 is removed, leaving 1. When nothing would remain there is no result, so the last display
  // cannot be removed.
  struct Case {
    V current, add, sub, set;
    int32_t count;
    std::optional<V> result;
  } cases[] = {
      {{0}, {1, 1, 5}, {0}, {}, 2, V{1}},
      {{0}, {}, {}, {3, 1, 1, 0}, 2, V{0, 1}},
      {{0, 1}, {}, {}, {5}, 2, std::nullopt},  // nothing valid: unchanged
      {{0}, {}, {0}, {}, 2, std::nullopt},
      {{1, 0}, {2}, {}, {}, 3, V{0, 1, 2}},
      {{0}, {1}, {1}, {}, 2, V{0}},  // sub wins over add
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_capture_displays(c.current, c.count, c.add, c.sub, c.set), c.result);
  }

  // Display 0 is already the current one, and with two displays 2 and -1 do not exist. Just the
  // last call names another display that is present.
  EXPECT_FALSE(host_should_switch_display(0, 0, 2));
  EXPECT_FALSE(host_should_switch_display(2, 0, 2));
  EXPECT_FALSE(host_should_switch_display(-1, 0, 2));
  EXPECT_TRUE(host_should_switch_display(1, 0, 2));
}

TEST(Clipboard, TextExtraction) {
  // The three values are the compressed flag, the content and the format number, where 0 is text.
  auto plain = [](const Bytes& b) { return ClipboardValues{false, b, 0}; };
  Bytes abc = {'a', 'b', 'c'};
  for (const auto* limits : {&kHostClipboardLimits, &kControllerClipboardLimits}) {
    EXPECT_EQ(clipboard_text(plain(abc), *limits), "abc");
    EXPECT_FALSE(clipboard_text({false, abc, 1}, *limits));  // not text
    EXPECT_FALSE(clipboard_text({true, abc, 0}, *limits));   // not a zstd frame
    EXPECT_FALSE(clipboard_text(plain({}), *limits));
    // E4 B8 begins a three-byte character whose last byte is absent. The text is refused as a
    // whole and not cut back to "ok".
    Bytes broken = {'o', 'k', 0xE4, 0xB8};
    EXPECT_FALSE(clipboard_text(plain(broken), *limits));
    Bytes compressed = zstd(abc);
    EXPECT_EQ(clipboard_text({true, compressed, 0}, *limits), "abc");
    compressed.push_back(0);  // a byte after the frame
    EXPECT_FALSE(clipboard_text({true, compressed, 0}, *limits));
  }

  // This size lies between the two limits, so the host refuses what the controller accepts.
  Bytes big(9000000, 'x');
  EXPECT_FALSE(clipboard_text(plain(big), kHostClipboardLimits));
  EXPECT_TRUE(clipboard_text(plain(big), kControllerClipboardLimits));

  Bytes exact(16777216, 'y');
  Bytes over(16777217, 'y');
  // Repeated letters compress to very little, so a refusal here can come only from the decoded
  // size. The controller's limit of 16,777,216 bytes is inclusive.
  Bytes exact_z = zstd(exact), over_z = zstd(over);
  EXPECT_TRUE(clipboard_text({true, exact_z, 0}, kControllerClipboardLimits));
  EXPECT_FALSE(clipboard_text({true, exact_z, 0}, kHostClipboardLimits));
  EXPECT_FALSE(clipboard_text({true, over_z, 0}, kControllerClipboardLimits));

  Bytes x = {'x'};
  // The first entry is skipped because its format is not text, and the search stops at the second
  // although the third would also do.
  std::vector<ClipboardValues> multi = {{false, abc, 2}, {false, x, 0}, {false, abc, 0}};
  EXPECT_EQ(first_clipboard_text(multi, kHostClipboardLimits), "x");
  EXPECT_FALSE(first_clipboard_text({}, kHostClipboardLimits));
}

TEST(Clipboard, LongCompressedTextsAreCheckedAcrossDecodedPieces) {
  // Texts far longer than one decoded piece, so that characters of every
  // length are cut between pieces at some point; a text is taken whole or
  // refused, as its bytes are valid UTF-8 or not.
  auto repeat = [](std::string_view unit, size_t lead, size_t bytes) {
    std::string t(lead, 'a');
    while (t.size() < bytes) t += unit;
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    bool taken;
  };
  std::vector<Case> cases;
  // Each extra leading letter shifts the characters by one byte. Four shifts put a cut at every
  // position inside even a four-byte character, whatever the piece size.
  for (size_t lead = 0; lead < 4; ++lead) {
    cases.push_back({"two-byte characters", repeat("\xC3\xA9", lead, 700000), true});
    cases.push_back({"three-byte characters", repeat("\xE2\x82\xAC", lead, 700000), true});
    cases.push_back({"four-byte characters", repeat("\xF0\x9F\x98\x80", lead, 700000), true});
  }
  std::string late_bad = repeat("\xE2\x82\xAC", 0, 700000);
  // 500001 is 3 x 166,667, so this replaces the first byte of a character and leaves its two
  // following bytes without a start.
  late_bad[500001] = 'z';  // a character broken well after the first piece
  cases.push_back({"a broken character late in the text", late_bad, false});
  std::string cut_end = repeat("\xE2\x82\xAC", 0, 700000);
  cut_end.pop_back();  // the last character is cut short
  cases.push_back({"a text ending inside a character", cut_end, false});
  for (const auto& c : cases) {
    const Bytes plain(c.text.begin(), c.text.end());
    const Bytes z = zstd(plain);
    const auto got = clipboard_text({true, z, 0}, kControllerClipboardLimits);
    EXPECT_EQ(got.has_value(), c.taken) << c.what << ", " << c.text.size() << " bytes";
    if (got && c.taken) {
      // Compares inside EXPECT_TRUE so that a failure does not print two texts of 700,000 bytes.
      EXPECT_TRUE(*got == c.text) << c.what;
    }
  }
}

TEST(Rendezvous, PunchFailureAndRegistration) {
  // A text from the other side takes priority over the failure number, so "busy" with 2 is not
  // reported as offline. Without a text, numbers that have no meaning of their own share one
  // general answer.
  struct Case {
    std::string_view other;
    int32_t failure;
    const char* code;
    const char* text;
  } cases[] = {
      {"", 0, "id_not_exist", "ID does not exist"},
      {"", 2, "offline", "Remote desktop is offline"},
      {"", 3, "key_mismatch", "Key mismatch"},
      {"", 4, "key_overuse", "Key overuse"},
      {"", 1, "other", "other punch hole failure"},
      {"", 99, "other", "other punch hole failure"},
      {"busy", 2, "other", "busy"},
  };
  for (const auto& c : cases) {
    auto f = punch_failure(c.other, c.failure);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
  }
  using O = RegisterPkOutcome;
  // Two numbers, 2 and 3, mean that the ID is taken. Unlisted and negative numbers count as
  // failed, so an unknown answer cannot pass for a registration.
  std::pair<int32_t, O> results[] = {{0, O::Registered}, {1, O::Failed},      {2, O::IdTaken},
                                     {3, O::IdTaken},    {4, O::TooFrequent}, {5, O::Failed},
                                     {8, O::Failed},     {9, O::Failed},      {-1, O::Failed}};
  for (auto [v, o] : results) EXPECT_EQ(classify_register_pk_result(v), o) << v;
}

}  // namespace
}  // namespace pemvo::rd_core
