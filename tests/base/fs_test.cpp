/*
 * Tests file writes against a real temporary folder: atomic replacement, creation that refuses to
 * overwrite, private folders and the errors reported. Many checks count folder entries, since a
 * leftover temporary file shows up as an extra one. Where a test needs a size limit, a sudden
 * death or real competition, it forks children, which report through their exit status, and the
 * parent waits for them before judging the result.
 */
#include "base/fs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using namespace pemvo::base;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string of our
    // own.
    std::string tmpl = (fs::temp_directory_path() / "pemvo-fs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // Forked children end by _exit or a signal, so their copy of this object is never destroyed;
  // otherwise a child would delete the folder under its parent.
  ~TempDir() { fs::remove_all(path); }
  // Counts one level only; hidden files are included, which is what reveals leftover temporary
  // files.
  size_t entries() const { return std::distance(fs::directory_iterator(path), fs::directory_iterator()); }
};

// st_mode also carries the file type; the mask keeps the permission bits with setuid, setgid and
// sticky.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}
}  // namespace

TEST(AtomicWrite, NewFilesArePrivateAndReplacedFilesKeepOwnerGroupAndMode) {
  TempDir dir;
  const fs::path file = dir.path / "rd-identity.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"id\":1}").ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(*read_file(file), "{\"id\":1}");

  // A mode other than the 0600 of new files, so that a replacement which forgot to copy it would
  // show.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Giving a file to another owner takes root, so the owner and group part is checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  ASSERT_TRUE(write_file_atomic(file, "second").ok());
  EXPECT_EQ(*read_file(file), "second");
  EXPECT_EQ(mode_of(file), 0640u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(dir.entries(), 1u) << "no temporary file left behind";
}

TEST(AtomicWrite, FailedWritesLeaveTheOldContentAndNameTheRealFile) {
  TempDir dir;
  const fs::path file = dir.path / "agent.toml";
  ASSERT_TRUE(write_file_atomic(file, "old content").ok());

  // The write itself fails part-way: the file size limit stops it.
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  // The limit holds for a whole process and cannot simply be lifted again, hence a child.
  if (kid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 4096 bytes fails with EFBIG instead of killing the
    // process, so the 100000 bytes below cannot fit.
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Status st = write_file_atomic(file, std::string(100000, 'x'));
    // The message has to name the target and not the temporary file, which means nothing to a
    // user.
    bool good = !st.ok() && st.error().message().find(file.string()) != std::string::npos &&
                st.error().message().find(".tmp") == std::string::npos && st.error().code().value() == EFBIG;
    ::_exit(good ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(kid, &status, 0), kid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "error must name the file and carry EFBIG";
  EXPECT_EQ(*read_file(file), "old content");
  EXPECT_EQ(dir.entries(), 1u);

  // The rename fails: the target is a folder.
  const fs::path folder = dir.path / "taken";
  fs::create_directory(folder);
  Status st = write_file_atomic(folder, "data");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "寫入 " + folder.string() + " 失敗");
  EXPECT_EQ(st.error().chain().size(), 2u);
  // The old file and the folder "taken", nothing else.
  EXPECT_EQ(dir.entries(), 2u);

  // A missing folder is not created.
  EXPECT_FALSE(write_file_atomic(dir.path / "no" / "file", "x").ok());
  EXPECT_FALSE(fs::exists(dir.path / "no"));
}

std::vector<std::string> temp_siblings(const fs::path& dir, const std::string& file) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with("." + file + ".tmp-")) out.push_back(name);
  }
  return out;
}

// A writer killed mid-write leaves its temporary copy (for the identity file:
// the signing key in full); the next write of that file removes it. Files
// that only look alike stay.
TEST(AtomicWrite, TheNextWriteRemovesWhatAKilledWriterLeft) {
  TempDir dir;
  const fs::path file = dir.path / "rd-identity.json";
  std::optional<std::string> leftover;
  // The kill can land just after a rename, when no temporary file exists, so the attempt is
  // repeated until one is left behind, at most 20 times.
  for (int attempt = 0; attempt < 20 && !leftover; ++attempt) {
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      // Eight MiB keep each write going long enough for the polling parent to catch it.
      const std::string big(8 << 20, 's');
      for (;;) (void)write_file_atomic(file, big);
    }
    // Killed while a temporary file exists; mostly that is mid-write.
    for (int i = 0; i < 5000 && temp_siblings(dir.path, file.filename()).empty(); ++i) ::usleep(1000);
    ::kill(kid, SIGKILL);
    // Only after the child is reaped is the folder sure to stay still for the listing below.
    ASSERT_EQ(::waitpid(kid, nullptr, 0), kid);
    const auto left = temp_siblings(dir.path, file.filename());
    if (!left.empty()) leftover = left.front();
  }
  ASSERT_TRUE(leftover) << "the killed writer never left a temporary file";

  // Each name misses the pattern in one way: an odd suffix with a dot, no dash and suffix, another
  // file's name, no leading dot. The link made below has a fitting name but is not a regular file.
  const std::vector<std::string> alike = {".rd-identity.json.tmp-keep.me", ".rd-identity.json.tmp",
                                          ".other.json.tmp-Ab12Cd", "rd-identity.json.tmp-Ab12Cd"};
  for (const auto& name : alike) std::ofstream(dir.path / name) << "x";
  fs::create_symlink(file, dir.path / ".rd-identity.json.tmp-Link00");

  ASSERT_TRUE(write_file_atomic(file, "{\"id\":2}").ok());
  EXPECT_EQ(*read_file(file), "{\"id\":2}");
  EXPECT_FALSE(fs::exists(dir.path / *leftover));
  for (const auto& name : alike) EXPECT_TRUE(fs::exists(dir.path / name)) << name;
  // Asks about the link itself, whereas exists() would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(dir.path / ".rd-identity.json.tmp-Link00"));
}

// Writers of one file in several processes at once: none has its temporary
// file taken away mid-write by another's cleanup, and nothing is left over.
TEST(AtomicWrite, ConcurrentWritersNeverLoseTheirTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path / "agent.toml";
  constexpr int kWriters = 4;
  constexpr int kWrites = 60;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      // Each writer fills its file with its own letter, 'a' to 'd', so mixed content would be
      // visible.
      const std::string data(256 << 10, static_cast<char>('a' + w));
      int failures = 0;
      for (int i = 0; i < kWrites; ++i) failures += !write_file_atomic(file, data).ok();
      ::_exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(kid);
  }
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
  }
  const auto content = *read_file(file);
  EXPECT_EQ(content.size(), 256u << 10);
  // Finds the first character unlike the leading one; npos means that a single letter fills the
  // file.
  EXPECT_EQ(content.find_first_not_of(content.front()), std::string::npos) << "one writer's data, whole";
  EXPECT_TRUE(temp_siblings(dir.path, "agent.toml").empty());
}

TEST(Files, PrivateFoldersAndReadErrors) {
  TempDir dir;
  const fs::path nested = dir.path / "a" / "Pemvo";
  // The umask belongs to the whole process, so it is restored before the first assertion, which
  // could leave the test early.
  mode_t old = ::umask(027);
  Status made = create_private_dir(nested);
  ::umask(old);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_TRUE(create_private_dir(nested).ok()) << "existing folder is fine";

  { std::ofstream(dir.path / "plain") << "x"; }
  EXPECT_FALSE(create_private_dir(dir.path / "plain").ok());

  auto missing = read_file(dir.path / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code().value(), ENOENT);
  // An error rebuilt from the code alone carries just the system's text, without the path.
  EXPECT_EQ(Error::from_code(missing.error().code()).message(), "No such file or directory (os error 2)");
  EXPECT_NE(missing.error().message().find("missing.json"), std::string::npos);
}

TEST(NewFileWrite, CreatesWithModeAndNeverReplaces) {
  TempDir dir;
  const fs::path file = dir.path / "keys.json";
  ASSERT_TRUE(write_file_new(file, "first", 0640).ok());
  EXPECT_EQ(*read_file(file), "first");
  EXPECT_EQ(mode_of(file), 0640u);

  Status again = write_file_new(file, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code().value(), EEXIST);
  EXPECT_NE(again.error().message().find(file.string()), std::string::npos);
  // The refused call must leave the first content untouched.
  EXPECT_EQ(*read_file(file), "first");
  EXPECT_EQ(dir.entries(), 1u) << "no temporary file left behind";

  Status no_dir = write_file_new(dir.path / "missing" / "f", "x");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().code().value(), ENOENT);
}

// Each child reports by exit code: 10 + i if it created the file, 0 if it lost and then read a
// complete file, 1 for an unexpected error, 2 for torn content. Child 3 winning gives 13, from
// which the parent gets back 3.
TEST(NewFileWrite, OfRacingCreatorsExactlyOneWinsAndTheOthersSeeItsWholeContent) {
  TempDir dir;
  const fs::path file = dir.path / "keys.json";
  constexpr int kProcs = 8;
  // Big enough that a reader of a half-written file would notice.
  const auto content = [](int i) { return std::string(200000, static_cast<char>('a' + i)); };
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      Status st = write_file_new(file, content(i));
      if (st.ok()) ::_exit(10 + i);
      if (st.error().code().value() != EEXIST) ::_exit(1);
      // Read straight after EEXIST, so the name must not appear before its content is complete.
      Result<std::string> seen = read_file(file);
      ::_exit(seen.ok() && seen->size() == 200000 && *seen == std::string(200000, (*seen)[0]) ? 0 : 2);
    }
    kids.push_back(kid);
  }
  int winners = 0;
  int winner = -1;
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code >= 10) << "loser failed with " << code;
    if (code >= 10) {
      ++winners;
      winner = code - 10;
    }
  }
  ASSERT_EQ(winners, 1);
  // Compared with the winner's own letter, which shows that no loser replaced the file afterwards.
  EXPECT_EQ(*read_file(file), content(winner));
  EXPECT_EQ(dir.entries(), 1u);
}
