/*
 * Checks host signing keys from generation to use: their text form must survive a round trip,
 * malformed keys must fail with exact messages, and the signed message must verify outside the
 * program. The decoding cases start from a freshly generated key, so they hold no fixed key
 * material. The encoding test pins the byte layout that the signing test then relies on, where the
 * signature comes first and the encoded body follows it.
 */
#include "rd_host/host_key.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "rd_rules/messages.h"

namespace pemvo::rd_host {
namespace {

std::string key_text(std::span<const uint8_t> b) { return rd_core::encode_base64(b); }

TEST(HostKey, GeneratedKeysAndTheirText) {
  // Keys are random, and about half of all 32-byte values have a slash in their base64 text, so
  // one round could pass by luck but fifty hardly can.
  for (int i = 0; i < 50; ++i) {
    HostKey k = generate_signing_key();
    EXPECT_EQ(key_text(k.public_key()).find('/'), std::string::npos);
    std::string text = sign_key_text(k);
    // Seed and public key make 64 bytes: 21 full groups of three and one byte over, so 22 * 4 = 88
    // characters ending in two padding signs.
    ASSERT_EQ(text.size(), 88u);
    EXPECT_TRUE(text.ends_with("=="));
    auto back = decode_sign_key(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->public_key(), k.public_key());
    EXPECT_EQ(back->seed(), k.seed());
  }
}

TEST(HostKey, DecodeCases) {
  HostKey k = generate_signing_key();
  const std::string full = sign_key_text(k);
  const std::string seed = key_text(k.seed());

  for (const std::string& ok : {full, seed, full + "\n", "  " + seed + " \r\n"}) {
    auto r = decode_sign_key(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(r->public_key(), k.public_key());
  }

  // The public half altered: decodes, but does not belong to the seed.
  std::vector<uint8_t> both(k.seed().begin(), k.seed().end());
  both.insert(both.end(), k.public_key().begin(), k.public_key().end());
  // The seed fills indexes 0 to 31, so index 40 lies in the public half; the length stays 64 and
  // only the comparison with the seed can fail.
  both[40] ^= 1;
  // The last case cuts the padding sign off the 44-character seed text, so unpadded base64 is
  // refused.
  struct Case {
    std::string text, message;
  } cases[] = {
      {key_text(both), "seed 與公鑰不一致"},
      {key_text(std::vector<uint8_t>(16, 7)), "金鑰長度 16 不是 32 或 64 bytes"},
      {"not base64!", "金鑰不是合法 base64"},
      {seed.substr(0, 43), "金鑰不是合法 base64"},
  };
  for (const auto& c : cases) {
    auto r = decode_sign_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(signing_key_from_bytes(both).error().message(), "seed 與公鑰不一致");
  EXPECT_EQ(signing_key_from_bytes(std::vector<uint8_t>(33)).error().message(),
            "金鑰長度 33 不是 32 或 64 bytes");
}

using rd_rules::encode_id_pk;
using rd_rules::sign_id_pk;

TEST(HostKey, IdPkEncoding) {
  std::vector<uint8_t> pk(32, 0xAB);
  auto m = encode_id_pk("123456789", pk);
  // Each field is a tag byte, a length byte and its content, which puts the second tag at 2 + 9 =
  // 11.
  ASSERT_EQ(m.size(), 2u + 9u + 2u + 32u);
  EXPECT_EQ(m[0], 0x0A);
  EXPECT_EQ(m[1], 9);
  EXPECT_EQ(std::string(m.begin() + 2, m.begin() + 11), "123456789");
  EXPECT_EQ(m[11], 0x12);
  EXPECT_EQ(m[12], 32);
  // Empty fields are left out entirely, tag included.
  EXPECT_TRUE(encode_id_pk("", {}).empty());
  std::string long_id(200, '7');
  auto l = encode_id_pk(long_id, {});
  // 200 is 1 * 128 + 72: the low seven bits 0x48 with the continuation bit 0x80 give 0xC8, then 1
  // follows.
  EXPECT_EQ(l[1], 0xC8);  // 200 as a two-byte varint
  EXPECT_EQ(l[2], 0x01);
}

// An independent verifier checks our signature: the public key as
// SubjectPublicKeyInfo, the signature and the signed bytes as files.
TEST(HostKey, SignIdPkVerifiesWithOpenssl) {
  HostKey k = generate_signing_key();
  rd_core::Key32 pk{};
  for (size_t i = 0; i < pk.size(); ++i) pk[i] = static_cast<uint8_t>(i * 7);
  auto signed_msg = sign_id_pk(k, "987654321", pk);
  auto body = encode_id_pk("987654321", pk);
  ASSERT_EQ(signed_msg.size(), 64 + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), signed_msg.begin() + 64));

  char tmpl[] = "/tmp/pemvo-sig-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir(tmpl);
  static const uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::vector<uint8_t> spki(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
  spki.insert(spki.end(), k.public_key().begin(), k.public_key().end());
  auto write = [&](const char* name, const uint8_t* p, size_t n) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(p), n);
  };
  {
    // The inner scope closes the stream, so the key is on disk before openssl reads it.
    std::ofstream pem(dir / "pub.pem");
    pem << "-----BEGIN PUBLIC KEY-----\n" << key_text(spki) << "\n-----END PUBLIC KEY-----\n";
  }
  write("sig.bin", signed_msg.data(), 64);
  write("msg.bin", body.data(), body.size());
  auto verify = [&] {
    std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + (dir / "pub.pem").string() +
                      " -rawin -in " + (dir / "msg.bin").string() + " -sigfile " +
                      (dir / "sig.bin").string() + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(verify(), 0);
  // Index 3 is the second digit of the ID, so 8 becomes 9 while the lengths stay valid.
  body[3] ^= 1;  // a changed message must not verify
  write("msg.bin", body.data(), body.size());
  EXPECT_NE(verify(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pemvo::rd_host
