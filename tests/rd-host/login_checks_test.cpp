// The session's pure pieces: the TOTP secret and check with the process's
// last step, the password back-off, and the approval box's texts.
#include <gtest/gtest.h>

#include "base/log.h"

#include "rd_host/identity.h"
#include "rd_host/session.h"

namespace pemvo::rd_host {
namespace {

TEST(TotpSecret, DecodesLikeTheCanonicalForm) {
  const auto canonical = decode_totp_secret("JBSWY3DPEHPK3PXP");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, (std::vector<uint8_t>{'H', 'e', 'l', 'l', 'o', '!', 0xDE, 0xAD, 0xBE, 0xEF}));
  for (const char* text : {"jbswy3dpehpk3pxp", "JBSW Y3DP-EHPK 3PXP", "JBSWY3DPEHPK3PXP====",
                           "\u3000JBSWY3DP\tEHPK3PXP\u00A0"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_totp_secret(text), canonical);
  }
  for (const char* bad : {"JBSWY3DP0", "JBSWY3DP1", "JBSWY3DP8", "JBSWY3DP9", "JBSW+Y3DP", "é"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_totp_secret(bad));
  }
}

TEST(TotpCheck, EachStepOnceInTheProcessAndNeverAnOlderOne) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  const auto bytes = *decode_totp_secret(secret);
  const int64_t t = 59;  // step 1
  auto code = [&](uint64_t step) {
    char buf[8];
    snprintf(buf, sizeof buf, "%06u", totp_code(bytes, step));
    return std::string(buf);
  };
  EXPECT_EQ(code(1), "287082");  // RFC 6238, T = 59, last six digits
  LoginGuard guard;
  EXPECT_TRUE(check_totp(guard, secret, " 287 082 ", t));
  EXPECT_EQ(guard.last_totp_step(), 1);
  EXPECT_FALSE(check_totp(guard, secret, "287082", t));  // replayed
  EXPECT_FALSE(check_totp(guard, secret, code(0), t));   // older step
  EXPECT_TRUE(check_totp(guard, secret, code(2), t));    // the next step is still fine
  EXPECT_FALSE(check_totp(guard, "", code(3), 90));
  EXPECT_FALSE(check_totp(guard, "JBSW1", code(3), 90));
}

TEST(LoginGuard, BackOffGrowsAfterRepeatedFailuresAndStaysShort) {
  LoginGuard g;
  const auto t0 = LoginGuard::Clock::time_point{};
  for (int i = 0; i < LoginGuard::kFreeFailures; ++i) {
    EXPECT_EQ(g.check_delay().count(), 0);
    g.check_slot(t0);
  }
  std::chrono::milliseconds last{0};
  for (int i = 0; i < 20; ++i) {
    const auto d = g.check_delay();
    EXPECT_GE(d, last);
    EXPECT_LE(d, LoginGuard::kMaxDelay);
    last = d;
    g.check_slot(t0);
  }
  EXPECT_EQ(last, LoginGuard::kMaxDelay);
  // Far below the 30 s login deadline: a right password still gets in.
  EXPECT_LT(LoginGuard::kMaxDelay * 2, std::chrono::seconds(30));
  g.login_passed();
  EXPECT_EQ(g.check_delay().count(), 0);
}

// Sessions that ask at once are checked one after another: the spacing is
// process-wide, so guessing on many connections gains nothing, and with
// every place taken by a guesser a right password is still checked well
// inside the 30 s login deadline.
TEST(LoginGuard, PasswordChecksPassOneProcessWideGate) {
  using namespace std::chrono_literals;
  LoginGuard g;
  const auto t0 = LoginGuard::Clock::time_point{} + 1h;
  // Every place asks at the same moment, before any answer is known: the
  // first few go at once, then the spacing grows to its cap.
  std::vector<LoginGuard::Clock::time_point> slots;
  for (int i = 0; i < LoginGuard::kMaxNotLoggedIn; ++i) slots.push_back(g.check_slot(t0));
  for (int i = 0; i < LoginGuard::kFreeFailures; ++i) EXPECT_EQ(slots[i], t0) << i;
  for (size_t i = LoginGuard::kFreeFailures + 1; i < slots.size(); ++i) {
    EXPECT_GT(slots[i] - slots[i - 1], 0s) << i;
    EXPECT_LE(slots[i] - slots[i - 1], LoginGuard::kMaxDelay) << i;
  }
  EXPECT_EQ(slots.back() - slots[slots.size() - 2], LoginGuard::kMaxDelay);
  EXPECT_LT(slots.back() - t0, 20s);
  // A check that comes after the queue has drained does not wait.
  const auto later = slots.back() + 1s;
  EXPECT_EQ(g.check_slot(later), later);
  g.login_passed();
  EXPECT_EQ(g.check_slot(later + 1s), later + 1s);
}

TEST(LoginGuard, PlacesOfConnectionsNotLoggedIn) {
  using namespace std::chrono_literals;
  base::log::Capture cap("rd_host=warn");
  LoginGuard g(2);
  const auto t0 = LoginGuard::Clock::time_point{} + 1h;
  auto a = g.take_place(t0);
  auto b = g.take_place(t0);
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(g.take_place(t0 + 1s));
  b.release();
  auto c = g.take_place(t0 + 2s);
  EXPECT_TRUE(c);
  {
    LoginGuard::Place moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_FALSE(g.take_place(t0 + 30s));
  }
  EXPECT_TRUE(g.take_place(t0 + 40s));  // given back when dropped
  auto d = g.take_place(t0 + 50s);
  EXPECT_FALSE(g.take_place(t0 + 62s));  // a minute after the first refusal: logged again
  EXPECT_FALSE(g.take_place(t0 + 63s));
  const std::string text = cap.text();
  size_t logged = 0;
  for (size_t at = text.find("未登入的連線太多"); at != std::string::npos; at = text.find("未登入的連線太多", at + 1)) ++logged;
  EXPECT_EQ(logged, 2u) << text;
}

TEST(ApprovalTexts, TitleLabelAndAction) {
  EXPECT_EQ(approval_title(7), "pemvo 遠端連線要求 #0007");
  EXPECT_EQ(approval_title(9999), "pemvo 遠端連線要求 #9999");
  EXPECT_EQ(approval_text({"123456789", "Alice", false}),
            "Alice（123456789） 想要遠端控制這台電腦。\n\n允許連線嗎？（60 秒內沒有回應就拒絕）");
  EXPECT_EQ(approval_text({"123456789", "", true}),
            "123456789 想要傳送檔案到這台電腦。\n\n允許連線嗎？（60 秒內沒有回應就拒絕）");
}

TEST(ApprovalTexts, PeerTextLosesControlsAndBidiOverrides) {
  // A name with line breaks could forge extra lines in the box; a
  // right-to-left override could make it read as something else.
  EXPECT_EQ(approval_text({"1\n2", "A\u202Eb", false}).rfind("Ab（12） 想要", 0), 0u);
}

}  // namespace
}  // namespace pemvo::rd_host
