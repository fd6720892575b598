#include "platform/disk_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "test_support/process.h"

namespace pemvo::platform {
namespace {

namespace fs = std::filesystem;

// A new file keeps exactly the mode asked for, and a name that is taken
// (a symbolic link to nothing included) is never opened.
TEST(DiskFileCreateNew, ExactModeAndNeverATakenName) {
  test_support::TempDir dir;
  std::ofstream(dir / "taken") << "kept";
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const mode_t saved = ::umask(077);
  auto fresh = DiskFile::create_new(dir / "fresh", fs::perms(0755));
  ::umask(saved);
  ASSERT_TRUE(fresh.ok()) << fresh.error().report();
  EXPECT_EQ(fs::status(dir / "fresh").permissions() & fs::perms::all, fs::perms(0755));

  for (const char* name : {"taken", "dangling"}) {
    auto again = DiskFile::create_new(dir / name, fs::perms(0755));
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error().code(), std::errc::file_exists) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  std::ifstream in(dir / "taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

// Another holder cannot take the lock until the file is closed; a symbolic
// link is not followed.
TEST(DiskFileOpenLocked, HeldUntilClosedAndNotThroughALink) {
  test_support::TempDir dir;
  const fs::path path = dir / "x.lock";
  auto held = DiskFile::open_locked(path);
  ASSERT_TRUE(held.ok()) << held.error().report();
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));

  const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(held->close().ok());
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  fs::create_symlink(dir / "elsewhere", dir / "link.lock");
  EXPECT_FALSE(DiskFile::open_locked(dir / "link.lock").ok());
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace pemvo::platform
