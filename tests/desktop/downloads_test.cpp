/*
 * Checks how a download reaches the disk: chunks of base64 text go to a partial file beside the
 * destination, and finish() moves it into place. One Downloads object holds at most one active
 * download, known by its id, and a call with another id is told that the download was cancelled.
 * The tests count the entries of a temporary folder to prove that replacing, cancelling or failing
 * leaves no partial file behind.
 */
#include "files/downloads.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "test_support/process.h"

namespace pemvo::desktop {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts direct entries only, so a folder counts as one whatever it holds.
size_t files_in(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Downloads, PartialNames) {
  // The leading zero byte shows that the nonce is padded to 16 hex digits. It takes the place of
  // the last extension only, and a name such as .profile, whose only dot comes first, has no
  // extension to lose.
  const uint64_t nonce = 0x00ab'cdef'0123'4567;
  const std::pair<const char*, const char*> cases[] = {
      {"/d/report.pdf", "/d/report.00abcdef01234567.pemvo-part"},
      {"/d/archive.tar.gz", "/d/archive.tar.00abcdef01234567.pemvo-part"},
      {"/d/notes", "/d/notes.00abcdef01234567.pemvo-part"},
      {"/d/.profile", "/d/.profile.00abcdef01234567.pemvo-part"},
      {"/d/a.", "/d/a.00abcdef01234567.pemvo-part"},
  };
  for (auto [dest, want] : cases) EXPECT_EQ(partial_path(dest, nonce).string(), want) << dest;
}

TEST(Downloads, WriteFinishReplacesTheDestination) {
  test_support::TempDir dir;
  const auto dest = dir / "out.bin";
  std::ofstream(dest) << "old";
  Downloads d;
  ASSERT_TRUE(d.open(-5, dest).ok());
  // The old destination and the partial file: the old content stays until finish().
  EXPECT_EQ(files_in(dir.path()), 2u);
  ASSERT_TRUE(d.write(-5, base::base64_encode(std::string_view("hello "))).ok());
  ASSERT_TRUE(d.write(-5, "").ok());
  EXPECT_EQ(d.write(4, "AAAA").error().message(), "下載已取消");
  EXPECT_EQ(d.finish(4).error().message(), "下載已取消");
  EXPECT_FALSE(d.write(-5, "aGk").ok());   // no padding
  // In "aGl=" the l stands for 100101, and its last two bits belong to no byte; strict decoding
  // wants them zero, as in "aGk=". Refused chunks add nothing and leave the download active, as
  // the final content shows.
  EXPECT_FALSE(d.write(-5, "aGl=").ok());  // non-zero trailing bits
  ASSERT_TRUE(d.write(-5, "d29ybGQ=").ok());
  ASSERT_TRUE(d.finish(-5).ok());
  EXPECT_EQ(slurp(dest), "hello world");
  EXPECT_EQ(files_in(dir.path()), 1u);
  EXPECT_EQ(d.finish(-5).error().message(), "下載已取消");
}

TEST(Downloads, ChunkLimitComesFirst) {
  test_support::TempDir dir;
  Downloads d;
  const std::string largest(kMaxChunkText, 'A');  // 1,572,864 decoded bytes
  // No download is open yet, so this answer proves that the length is checked before the id.
  EXPECT_EQ(d.write(1, std::string(kMaxChunkText + 1, 'A')).error().message(), "區塊過大");
  EXPECT_EQ(d.write(1, largest).error().message(), "下載已取消");  // decoded, then no download
  ASSERT_TRUE(d.open(1, dir / "big").ok());
  ASSERT_TRUE(d.write(1, largest).ok());
  EXPECT_EQ(d.write(1, largest + "A").error().message(), "區塊過大");
  ASSERT_TRUE(d.finish(1).ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), 1'572'864u);
}

TEST(Downloads, CancelReplaceAndFailedRenameLeaveNothing) {
  test_support::TempDir dir;
  Downloads d;
  d.cancel();  // nothing active: fine
  ASSERT_TRUE(d.open(1, dir / "a").ok());
  ASSERT_TRUE(d.open(2, dir / "b").ok());  // replaces the first
  EXPECT_EQ(files_in(dir.path()), 1u);
  EXPECT_EQ(d.write(1, "").error().message(), "下載已取消");
  d.cancel();
  EXPECT_EQ(files_in(dir.path()), 0u);
  EXPECT_FALSE(d.active());
  // A destination that is a non-empty folder cannot be replaced.
  std::filesystem::create_directories(dir / "c" / "inside");
  // Opening succeeds because the partial file lies beside the folder; only the final rename in
  // finish() fails, and it must clean up after itself.
  ASSERT_TRUE(d.open(3, dir / "c").ok());
  EXPECT_FALSE(d.finish(3).ok());
  EXPECT_EQ(files_in(dir.path()), 1u);  // only the folder
  EXPECT_FALSE(d.active());
  // A destination in a folder that does not exist: the system's text.
  EXPECT_EQ(d.open(4, dir / "missing" / "x").error().message(),
            base::Error::from_code(std::make_error_code(std::errc::no_such_file_or_directory)).message());
}

}  // namespace
}  // namespace pemvo::desktop
