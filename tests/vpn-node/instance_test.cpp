/*
 * Checks how the path of a key file becomes the name and place of a node's local channel, and that
 * a second claim on it fails while the first is held. The name is a hash of the path text and the
 * folder depends on the user and the environment; joined, they give the path that clients connect
 * to. The folder expectations branch on the effective user, so one run covers either root or an
 * ordinary user.
 */
#include "vpn_node/instance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "test_support/process.h"

namespace pemvo::vpn_node {
namespace {

TEST(VpnChannel, NameIsTheHashOfThePathAsGiven) {
  // Expected values computed apart (FNV-1a 64 over the UTF-8 bytes).
  EXPECT_EQ(vpn_channel_name("/etc/pemvo/vpn-keys.json"), "pemvo-agent-vpn-6a25f93f9c725a08");
  // The byte 0xff is not valid UTF-8 and hashes like U+FFFD, whose bytes EF BF BD stand on the
  // next line. The literals are split because "\xffb" would take the b as another hex digit.
  EXPECT_EQ(vpn_channel_name("a\xff" "b"), "pemvo-agent-vpn-6793f3a9fb1eeead");
  EXPECT_EQ(vpn_channel_name("a\xef\xbf\xbd" "b"), "pemvo-agent-vpn-6793f3a9fb1eeead");
  EXPECT_NE(vpn_channel_name("/etc/pemvo/./vpn-keys.json"), vpn_channel_name("/etc/pemvo/vpn-keys.json"));
}

TEST(VpnChannel, TheFolderIsTheSystemRunFolderForRootElseTheUsersRuntimeFolder) {
  const Env env = Env::fixed({{"ProgramData", "/pd"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}});
  // A relative runtime folder counts as none: root falls back to /run/pemvo, other users get no
  // folder.
  const Env bare = Env::fixed({{"XDG_RUNTIME_DIR", "relative"}});
  if (::geteuid() == 0) {
    EXPECT_EQ(vpn_channel_dir(env), Path("/pd/pemvo/run"));
    EXPECT_EQ(vpn_channel_dir(bare), Path("/run/pemvo"));
  } else {
    EXPECT_EQ(vpn_channel_dir(env), Path("/run/user/1000/pemvo"));
    EXPECT_EQ(vpn_channel_dir(bare), std::nullopt);
  }
  EXPECT_EQ(*vpn_channel_path("/etc/pemvo/vpn-keys.json", env),
            *vpn_channel_dir(env) / "pemvo-agent-vpn-6a25f93f9c725a08");
}

TEST(VpnChannel, ASecondNodeWithTheSameKeyFileFailsAtOnceAndClientsAreRefused) {
  test_support::TempDir dir;
  const Env env = Env::fixed({{"ProgramData", dir.path().string()}, {"XDG_RUNTIME_DIR", dir.path().string()}});
  const auto key_file = dir / "vpn-keys.json";
  auto first = claim_vpn_channel(key_file, env);
  ASSERT_TRUE(first.ok()) << first.error().report();
  // A claim alone does not listen yet, so a client is told the channel is absent.
  EXPECT_EQ(platform::connect_local_channel(*vpn_channel_path(key_file, env)).kind,
            platform::LocalChannelConnect::Kind::absent);

  auto second = claim_vpn_channel(key_file, env);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "這台好像已經有一個 `vpn up` 在跑（" + base::Error::from_errno(EADDRINUSE).message() + "）");
  EXPECT_TRUE(claim_vpn_channel(dir / "other-keys.json", env).ok());

  // The claim goes with the object.
  { auto gone = std::move(*first); }
  EXPECT_TRUE(claim_vpn_channel(key_file, env).ok());
}

}  // namespace
}  // namespace pemvo::vpn_node
