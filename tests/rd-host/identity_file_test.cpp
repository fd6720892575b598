#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rd_host/identity.h"

namespace pemvo::rd_host {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pemvo-ident-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(IdentityFile, NewIdentityIsCreatedPrivately) {
  auto path = dir_ / "a" / "b" / "rd-identity.json";
  auto id = load_identity(path);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->sign_key.size(), 88u);
  EXPECT_EQ(id->salt.size(), 8u);
  EXPECT_EQ(id->password.size(), 10u);
  EXPECT_TRUE(id->totp.empty() && id->approve.empty());
  EXPECT_EQ(slurp(path), identity_to_json(*id));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);  // the folder that holds it
  // Loading again gives the same identity; nothing else is left in the folder.
  auto again = load_identity(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(IdentityFile, ReplacedFileKeepsModeOwnerAndLink) {
  auto real = dir_ / "real.json";
  Identity id = new_identity();
  ASSERT_TRUE(save_identity(id, real).ok());
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 1234, 5678), 0);
  }
  fs::create_symlink("real.json", dir_ / "link.json");

  id.password = "changed-pw";
  ASSERT_TRUE(save_identity(id, dir_ / "link.json").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(load_identity(real)->password, "changed-pw");
  EXPECT_EQ(mode_of(real), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // A dangling link: the new identity is written where the link points.
  fs::create_symlink("made-later.json", dir_ / "dangling.json");
  ASSERT_TRUE(load_identity(dir_ / "dangling.json").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "made-later.json"));
}

TEST_F(IdentityFile, ErrorsAreTheSystemsAndLeaveFilesAlone) {
  // The parent is a file: the save fails with the system's message and no
  // temporary name in it.
  std::ofstream(dir_ / "plain") << "x";
  auto under_file = save_identity(new_identity(), dir_ / "plain" / "id.json");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message().find("tmp"), std::string::npos);
  EXPECT_EQ(under_file.error().message(), base::Error::from_errno(EEXIST).message());

  // A folder in place of the file: not readable as an identity, not replaced.
  fs::create_directory(dir_ / "folder.json");
  auto folder = load_identity(dir_ / "folder.json");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), base::Error::from_errno(EISDIR).message());
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.json"));

  std::ofstream(dir_ / "bad.json") << "{\"id\": \"1\"";
  auto bad = load_identity(dir_ / "bad.json");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(slurp(dir_ / "bad.json"), "{\"id\": \"1\"");
  std::ofstream(dir_ / "latin1.json") << "{\"id\": \"\xe9\"}";
  EXPECT_EQ(load_identity(dir_ / "latin1.json").error().message(),
            "stream did not contain valid UTF-8");
}

// A process killed at any moment of a save leaves either the old or the new
// complete file, never a partial one.
TEST_F(IdentityFile, KillDuringWriteLeavesACompleteFile) {
  auto path = dir_ / "id.json";
  Identity a = new_identity(), b = new_identity();
  a.password = std::string(200000, 'a');  // large enough that writes take a while
  b.password = std::string(150000, 'b');
  ASSERT_TRUE(save_identity(a, path).ok());
  const std::string text_a = identity_to_json(a), text_b = identity_to_json(b);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)save_identity(i % 2 ? a : b, path);
    }
    usleep(2000 + (round * 997) % 15000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = slurp(path);
    ASSERT_TRUE(now == text_a || now == text_b) << "round " << round << ": " << now.size() << " bytes";
  }
}

}  // namespace
}  // namespace pemvo::rd_host
