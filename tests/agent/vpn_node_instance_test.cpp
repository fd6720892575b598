/*
 * Checks that a key file's path leads to one channel name and that holding the name keeps a second
 * node out. The claim owns the name: a second claim on the same path fails while it lives, and
 * succeeds once it is destroyed. refused() looks from the client's side, where a claimed name that
 * nobody listens on turns connections away.
 */
#include "vpn_node_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "test_support/process.h"

namespace pemvo::agent {
namespace {

TEST(VpnChannel, NameIsTheHashOfThePathAsGiven) {
  // Expected values computed apart (FNV-1a 64 over the UTF-8 bytes).
  EXPECT_EQ(vpn_channel_name("/etc/pemvo/vpn-keys.json"), "pemvo-agent-vpn-6a25f93f9c725a08");
  // The byte ff is not valid UTF-8 and is replaced by U+FFFD before hashing, so this path and the
  // next one share a name.
  EXPECT_EQ(vpn_channel_name("a\xff" "b"), "pemvo-agent-vpn-6793f3a9fb1eeead");
  EXPECT_EQ(vpn_channel_name("a\xef\xbf\xbd" "b"), "pemvo-agent-vpn-6793f3a9fb1eeead");
  EXPECT_NE(vpn_channel_name("/etc/pemvo/./vpn-keys.json"), vpn_channel_name("/etc/pemvo/vpn-keys.json"));
}

// Whether a client connecting to the abstract `name` is refused.
bool refused(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name starts with a zero byte, which addr{} has already put there. It has no
  // terminator, so the length has to be exact.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const bool out = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return out;
}

TEST(VpnChannel, ASecondNodeWithTheSameKeyFileFailsAtOnceAndClientsAreRefused) {
  test_support::TempDir dir;
  const auto key_file = dir / "vpn-keys.json";
  auto first = claim_vpn_channel(key_file);
  ASSERT_TRUE(first.ok()) << first.error().report();
  EXPECT_TRUE(refused(vpn_channel_name(key_file)));

  auto second = claim_vpn_channel(key_file);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "這台好像已經有一個 `vpn up` 在跑（" + base::Error::from_errno(EADDRINUSE).message() + "）");
  EXPECT_TRUE(claim_vpn_channel(dir / "other-keys.json").ok());

  // The name goes with the descriptor.
  { auto gone = std::move(*first); }
  EXPECT_TRUE(claim_vpn_channel(key_file).ok());
}

}  // namespace
}  // namespace pemvo::agent
