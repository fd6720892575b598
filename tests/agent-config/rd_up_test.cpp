/*
 * Checks the server key and the settings for `rd up` without starting a connection. The key check
 * ignores blanks around the key but otherwise wants strict base64 of 32 bytes, and rd_up_settings
 * refuses a bad key while passing a good one on unchanged.
 */
#include "rd/rd_up.h"

#include <gtest/gtest.h>

#include "rd_core/crypto.h"
#include "test_util.h"

namespace pemvo::agent {
namespace {

// Encodes n counting bytes with padding: 32 bytes give 44 characters, 16 give 24 and 64 give 88.
std::string b64_of(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
  return rd_core::encode_base64(bytes);
}

TEST(RdUpKeyCheck, Cases) {
  const std::string good = b64_of(32);
  ASSERT_EQ(good.size(), 44u);
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {good, true},
      {"  " + good + " \n", true},
      {"\t" + good + "\r\n", true},
      {good.substr(0, 43), false},                   // padding left out
      {good.substr(0, 42) + "B=", false},           // leftover bits not zero
      {b64_of(16), false},
      {b64_of(64), false},
      {"   ", false},
      {"", false},
      {good.substr(0, 20) + " " + good.substr(20), false},  // inner blank
  };
  for (const auto& c : cases) EXPECT_EQ(id_server_key_valid(c.key), c.ok) << "[" << c.key << "]";
}

TEST(RdUpSettings, HandsTheKeyOnAsTypedAndTouchesNoFile) {
  testing::TempDir dir;
  const std::string typed = "  " + b64_of(32) + "\n";
  auto cfg = rd_up_settings("id.example.net", typed, dir / "rd-identity.json", "desk");
  ASSERT_TRUE(cfg.ok());
  // The blanks are ignored for the check only; the stored key still has them.
  EXPECT_EQ(cfg->key, typed);
  EXPECT_EQ(cfg->server, "id.example.net");
  EXPECT_EQ(cfg->hostname, "desk");

  auto bad = rd_up_settings("id.example.net", b64_of(16), dir / "rd-identity.json", "desk");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().chain(), std::vector<std::string>{std::string(kBadRdKey)});
  EXPECT_FALSE(std::filesystem::exists(dir / "rd-identity.json"));
}

}  // namespace
}  // namespace pemvo::agent
