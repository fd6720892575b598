/*
 * Checks the hashing, key agreement and sealing primitives that the handshake and transport code
 * build on, by comparing hex text of their output with fixed expected strings. Hash inputs are
 * passed as lists of parts, so the tests also split one message in several ways and expect the
 * same digest. The cipher test carries one sealed buffer through opening, sealing again, tampering
 * and truncation, so its later checks depend on the first seal having succeeded.
 */
#include "ts2021/crypto.h"

#include <gtest/gtest.h>

#include <string_view>

#include "hex.h"

namespace pemvo::ts2021 {
namespace {

using test::hex;
using test::unhex;
using test::unhex_array;

// Returns a view and copies nothing, so the characters must outlive the span. The string literals
// passed here do.
ByteSpan text(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Expected values come from Python's hashlib/hmac, an independent implementation.
TEST(Ts2021Crypto, HashesMatchAnIndependentImplementation) {
  EXPECT_EQ(hex(blake2s(text("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input hashes as the concatenation.
  EXPECT_EQ(blake2s({text("a"), text(""), text("bc")}), blake2s(text("abc")));

  // The key is the byte run 00 01 .. 1f, and the HMAC check below uses it again.
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> mac{};
  blake2s_keyed(key, {text("pemvo "), text("mesh")}, mac);
  EXPECT_EQ(hex(mac), "c3f5921da2729c575f2af73cd3a617b2");

  EXPECT_EQ(hex(hmac_blake2s(key, {text("pemvo mesh")})),
            "54b7794ae6f0e50c32933e4b2dd15eced27d50a9b95819a5a15311ef916818bb");
  // A 100-byte key is longer than the 64-byte BLAKE2s block, so HMAC has to hash it down first.
  // The 32-byte key above does not reach that path.
  std::vector<std::uint8_t> long_key(100);
  for (int i = 0; i < 100; ++i) long_key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(hex(hmac_blake2s(long_key, {text("pemvo"), text(" mesh")})),
            "3dd12d3c1fc7c5ed0d53a81ac48b317b3955efbccddaef720d9d9153d8573643");

  Bytes32 salt;
  salt.fill(7);
  std::array<Bytes32, 3> out{};
  hkdf(salt, text("input key material"), out);
  EXPECT_EQ(hex(out[0]), "5f3acb1d6f9bd7c78f08a82c21e0f6dba2c3843a670d2984b1adea58cfc77e75");
  EXPECT_EQ(hex(out[1]), "a35f6f4b99c89f831dec53f7b03b701cfebcb450660a92e13a04fb524e66f84e");
  EXPECT_EQ(hex(out[2]), "41280864b1c032611fe2a28c83d15a72b47d12f0f953ef96f393f05b178478e4");
}

TEST(Ts2021Crypto, X25519FollowsRfc7748AndKeepsAnAllZeroResult) {
  // RFC 7748 section 6.1.
  const Key32 a = unhex_array("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = unhex_array("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(x25519(a, x25519_public(b))), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives 32 zero bytes instead of a refusal.
  Key32 zero_point{};
  // Callers get zeros here, not an error, so a protocol that must refuse such a point has to check
  // for itself.
  EXPECT_EQ(x25519(a, zero_point), Key32{});
}

TEST(Ts2021Crypto, ChaChaPolyRfc8439VectorBothNonceOrdersAndTamper) {
  // RFC 8439 section 2.8.2.
  const Key32 key = unhex_array("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Nonce12 nonce = unhex_array<12>("070000004041424344454647");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  ChaChaPoly aead(key);
  // The output is the ciphertext followed by the tag, so the buffer needs room for both.
  std::vector<std::uint8_t> sealed(pt.size() + kAeadTag);
  ASSERT_TRUE(aead.seal(nonce, ad, text(pt), sealed));
  // Two hex digits stand for one byte: the first 32 digits are 16 bytes of ciphertext and the last
  // 32 are the tag.
  EXPECT_EQ(hex(sealed).substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex(sealed).substr(hex(sealed).size() - 32), "1ae10b594f09e26a7e902ecbd0600691");

  // The context is reused: open in place, then a second seal gives the same bytes.
  std::vector<std::uint8_t> copy = sealed;
  // Input and output are the same buffer. The plaintext is shorter by the tag, so only the first
  // pt.size() bytes are compared.
  ASSERT_TRUE(aead.open(nonce, ad, copy, copy));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(copy.data()), pt.size()), pt);
  std::vector<std::uint8_t> again(sealed.size());
  ASSERT_TRUE(aead.seal(nonce, ad, text(pt), again));
  EXPECT_EQ(again, sealed);

  // Bit 0 damages the first ciphertext byte and the last bit damages the end of the tag, so both
  // regions are shown to be authenticated.
  for (std::size_t bit : {std::size_t{0}, sealed.size() * 8 - 1}) {
    auto bad = sealed;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::vector<std::uint8_t> out(pt.size());
    EXPECT_FALSE(aead.open(nonce, ad, bad, out)) << bit;
    EXPECT_EQ(out, std::vector<std::uint8_t>(pt.size(), 0)) << "no unauthenticated bytes left";
  }
  std::vector<std::uint8_t> short_out;
  // 15 bytes cannot even hold a 16-byte tag, so open must fail before it works out a plaintext
  // length.
  EXPECT_FALSE(aead.open(nonce, ad, std::span(sealed).first(15), short_out));

  // 256 is 0x0100. Big-endian puts 01 00 at the very end, while little-endian puts 00 01 right
  // after the four leading zero bytes.
  EXPECT_EQ(hex(nonce_be(256)), "000000000000000000000100");
  EXPECT_EQ(hex(nonce_le(256)), "000000000001000000000000");
  EXPECT_EQ(hex(nonce_be(0)), std::string(24, '0'));
}

}  // namespace
}  // namespace pemvo::ts2021
