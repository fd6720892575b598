/*
 * Checks how an error chain is built and printed, and how failures travel through PEMVO_TRY and
 * PEMVO_CHECK. context() puts a new outer message in front of those already held, and report()
 * prints the outermost first with its causes below. The small helper functions return a value or
 * an error, so the tests can watch the early return from outside.
 */
#include "base/result.h"

#include <gtest/gtest.h>

using pemvo::base::Error;
using pemvo::base::Result;
using pemvo::base::Status;

TEST(ErrorReport, SingleMessageHasNoCauses) {
  EXPECT_EQ(Error("連不上伺服器").report(), "連不上伺服器");
}

TEST(ErrorReport, OneCauseIsIndentedFourSpaces) {
  Error e = Error("connection refused").context("連不上伺服器");
  EXPECT_EQ(e.report(), "連不上伺服器\n\nCaused by:\n    connection refused");
}

TEST(ErrorReport, ThreeLevelChainNumbersCausesFromZero) {
  Error e = Error("No such file or directory (os error 2)")
                .context("讀取 /etc/agent.toml")
                .context("載入設定失敗");
  EXPECT_EQ(e.report(),
            "載入設定失敗\n\nCaused by:\n"
            "    0: 讀取 /etc/agent.toml\n"
            "    1: No such file or directory (os error 2)");
}

TEST(ErrorReport, MultiLineCausesContinueIndented) {
  Error single = Error("line one\nline two").context("outer");
  EXPECT_EQ(single.report(), "outer\n\nCaused by:\n    line one\n    line two");
  // With two causes each gets an index, and the second line of "a\nb" is padded by seven spaces,
  // the width of "    0: ", so b lines up under a.
  Error numbered = Error("deep").context("a\nb").context("outer");
  EXPECT_EQ(numbered.report(), "outer\n\nCaused by:\n    0: a\n       b\n    1: deep");
}

namespace {
Result<int> parse_positive(int v) {
  if (v <= 0) return Error("not positive");
  return v;
}
Result<int> doubled(int v) {
  PEMVO_TRY(int x, parse_positive(v).context("checking input"));
  return x * 2;
}
Status check(int v) {
  PEMVO_CHECK(parse_positive(v));
  return {};
}
}  // namespace

TEST(ResultTry, PropagatesValuesAndErrorsWithContext) {
  ASSERT_TRUE(doubled(4).ok());
  EXPECT_EQ(*doubled(4), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), (std::vector<std::string>{"checking input", "not positive"}));
  EXPECT_TRUE(check(1).ok());
  EXPECT_EQ(check(0).error().message(), "not positive");
}
