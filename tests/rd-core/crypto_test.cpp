/*
 * Checks signing, key texts, key agreement and frame sealing against published vectors, direct
 * libsodium calls, round trips and damaged input. The kRfc8032 table feeds both the signing tests
 * and the key text tests. In the session tests a host makes an ephemeral key, new_key_exchange
 * seals a session key to its public half, and open_session_key recovers it. The frame tests then
 * work with FrameKey, whose counter supplies the nonce and is not sent with the frame. Sealing and
 * opening must therefore happen in the same order, and the order of calls inside a test decides
 * which nonce a frame gets.
 */
#include "rd_core/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "test_util.h"

namespace pemvo::rd_core {
namespace {

using testing::hex;
using testing::to_array;
using testing::unhex;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Ed25519 ----

struct Ed25519Vector {
  const char* seed;
  const char* pk;
  const char* msg;
  const char* sig;
};

// RFC 8032 section 7.1, tests 1-3.
const Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032VectorsSignAndOpen) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.pk);
    auto key = SigningKey::from_seed(to_array<Key32>(unhex(v.seed)));
    EXPECT_EQ(hex(key.public_key()), v.pk);
    Bytes msg = unhex(v.msg);
    Bytes signed_msg = sign_message(key, msg);
    // Ed25519 signatures are deterministic, so the output can be compared byte for byte. The
    // expected text is the signature hex followed by the message hex, which for the third vector
    // ends in af82.
    EXPECT_EQ(hex(signed_msg), std::string(v.sig) + v.msg);
    auto opened = sign_open(signed_msg, key.public_key());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, msg);
  }
}

TEST(Ed25519, AnyFlippedByteOrWrongKeyFailsToOpen) {
  // The two-byte message makes a signed message of 64 + 2 = 66 bytes, so the loop below damages
  // both halves of the signature and the message itself.
  const auto& v = kRfc8032[2];
  auto key = SigningKey::from_seed(to_array<Key32>(unhex(v.seed)));
  Bytes signed_msg = sign_message(key, unhex(v.msg));
  for (size_t i = 0; i < signed_msg.size(); ++i) {
    Bytes bad = signed_msg;
    bad[i] ^= 0x01;
    EXPECT_FALSE(sign_open(bad, key.public_key())) << "byte " << i;
  }
  auto other = SigningKey::from_seed(to_array<Key32>(unhex(kRfc8032[0].seed)));
  EXPECT_FALSE(sign_open(signed_msg, other.public_key()));
}

TEST(Ed25519, EdgeForms) {
  auto key = SigningKey::from_seed(to_array<Key32>(unhex(kRfc8032[0].seed)));
  Bytes sig_only = sign_message(key, {});
  ASSERT_EQ(sig_only.size(), 64u);
  auto opened = sign_open(sig_only, key.public_key());
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  // Shorter than a signature.
  EXPECT_FALSE(sign_open(ByteView(sig_only).first(63), key.public_key()));

  // S + L is the same scalar, but not the canonical encoding: refused.
  static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                 0,    0,    0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0x10};
  Bytes malleable = sig_only;
  unsigned carry = 0;
  // S fills bytes 32 to 63 with the lowest byte first, so the addition runs upward and carries
  // into the next byte. The first step is 0x5f + 0xed = 0x14c, which stores 0x4c and carries 1.
  for (int i = 0; i < 32; ++i) {
    unsigned s = malleable[32 + i] + kL[i] + carry;
    malleable[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  // S is below L, so S + L fits in 32 bytes. A carry left over here would mean the sum was cut off
  // and the case no longer tested the same scalar.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(sign_open(malleable, key.public_key()));

  // A public key that is not a point on the curve (y = 2 has no x).
  Key32 not_a_point{};
  // The coordinate is stored lowest byte first, so setting byte 0 gives y = 2.
  not_a_point[0] = 2;
  EXPECT_FALSE(sign_open(sig_only, not_a_point));
  // The identity point (small order) is refused as a key.
  Key32 identity{};
  identity[0] = 1;
  EXPECT_FALSE(sign_open(sig_only, identity));
}

// ---- key texts ----

TEST(KeyText, DecodeKeyBase64) {
  const Key32 pk = to_array<Key32>(unhex(kRfc8032[0].pk));
  const std::string text = encode_base64(pk);
  // 32 bytes are ten groups of three with two left over, which gives 40 + 3 characters and one
  // padding sign.
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  // Whitespace is accepted around the key but not inside it. The last character before the padding
  // carries four key bits and two unused bits that must be zero. B stands for 000001, which sets
  // one of the unused bits, so that text is refused although its length is right.
  struct Case {
    std::string input;
    bool ok;
  } cases[] = {
      {text, true},
      {"  " + text + "  ", true},
      {"\n" + text + "\r\n", true},
      {"\xE3\x80\x80" + text + "\xC2\xA0", true},  // ideographic and no-break spaces
      {text.substr(0, 43), false},                  // padding missing
      {text.substr(0, 42) + "B=", false},          // leftover bits not zero
      {text.substr(0, 20) + " " + text.substr(20, 23), false},
      {encode_base64(Bytes(64, 7)), false},        // 64 bytes' worth
      {encode_base64(Bytes(31, 7)), false},
      {"", false},
      {"not base64 at all", false},
  };
  // "…B=" must differ from the real text for the case to mean anything.
  ASSERT_NE(text.substr(42, 1), "B");
  for (const auto& c : cases) {
    auto got = decode_key_base64(c.input);
    EXPECT_EQ(got.has_value(), c.ok) << c.input;
    if (got) {
      EXPECT_EQ(*got, pk);
    }
  }
}

TEST(KeyText, ParseSigningKey) {
  const Key32 seed = to_array<Key32>(unhex(kRfc8032[1].seed));
  const Key32 pk = to_array<Key32>(unhex(kRfc8032[1].pk));
  // A signing key text may hold the seed alone or the seed followed by its public key. The second
  // form is redundant, so the two halves must agree.
  const Bytes seed_and_pk = unhex(std::string(kRfc8032[1].seed) + kRfc8032[1].pk);
  const Bytes seed_and_other = unhex(std::string(kRfc8032[1].seed) + kRfc8032[0].pk);

  // Both forms must give the same key. The longer one is also wrapped in whitespace to show that
  // it is trimmed.
  for (const std::string& ok : {encode_base64(seed), " " + encode_base64(seed_and_pk) + "\n"}) {
    auto key = parse_signing_key(ok);
    ASSERT_TRUE(key.ok()) << key.error().report();
    EXPECT_EQ(key->public_key(), pk);
    EXPECT_EQ(key->seed(), seed);
  }

  // The messages are compared whole. An empty text counts as valid base64 of zero bytes and gets
  // the length message, while a text with its padding cut off gets the base64 message.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {encode_base64(seed_and_other), "seed 與公鑰不一致"},
      {encode_base64(Bytes(48, 1)), "金鑰長度 48 不是 32 或 64 bytes"},
      {"", "金鑰長度 0 不是 32 或 64 bytes"},
      {"@@@@", "金鑰不是合法 base64"},
      {encode_base64(seed).substr(0, 43), "金鑰不是合法 base64"},
  };
  for (const auto& c : cases) {
    auto key = parse_signing_key(c.input);
    ASSERT_FALSE(key.ok()) << c.input;
    EXPECT_EQ(key.error().message(), c.error);
  }
}

TEST(KeyText, GeneratedKeysAvoidSlashAndRoundTrip) {
  // A random key has 42 characters that could be a slash, each with a chance of 1 in 64, so nearly
  // half of unfiltered keys would contain one. Twenty clean keys in a row would then be very
  // unlikely by luck.
  for (int i = 0; i < 20; ++i) {
    SigningKey key = generate_signing_key();
    EXPECT_EQ(encode_base64(key.public_key()).find('/'), std::string::npos);
    auto again = parse_signing_key(key.to_text());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->public_key(), key.public_key());
  }
}

// ---- X25519, box and the sealed session key ----

TEST(X25519, Rfc7748Vectors) {
  // The section 5.2 inputs also test how raw bytes are read. The first scalar starts with a5,
  // whose low three bits are not clear, so the result comes out right only if the scalar is
  // clamped. The second u ends in 93, so its top bit must be ignored.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  } cases[] = {
      // Section 5.2.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: Alice's secret with Bob's public key.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto out = x25519(to_array<Key32>(unhex(c.scalar)), to_array<Key32>(unhex(c.u)));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(hex(*out), c.out);
  }
  // Section 6.1 key pairs, derived through the ephemeral-key path.
  auto alice = EphemeralKey::from_secret(to_array<Key32>(
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")));
  auto bob = EphemeralKey::from_secret(to_array<Key32>(
      unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")));
  EXPECT_EQ(hex(alice.public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.public_key()),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // secret() returns the clamped scalar and not the bytes passed in. Alice's first byte 77 becomes
  // 70, and her last byte 2a becomes 6a.
  EXPECT_EQ(alice.secret()[0] & 7, 0);
  EXPECT_EQ(alice.secret()[31] & 0xC0, 0x40);
  // Each side combines its own secret with the other's public key, and both must reach the same
  // box key.
  EXPECT_EQ(box_shared_key(alice.secret(), bob.public_key()),
            box_shared_key(bob.secret(), alice.public_key()));
}

TEST(SessionKey, ControllerSealsHostOpens) {
  auto host = EphemeralKey::generate();
  auto kx = new_key_exchange(host.public_key());
  ASSERT_TRUE(kx.ok());
  auto session = open_session_key(host.secret(), kx->public_key, kx->sealed_key);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(*session, kx->session_key);

  // The sealed key is a NaCl box with the all-zero nonce: tag, then ciphertext.
  auto k = box_shared_key(host.secret(), kx->public_key);
  ASSERT_TRUE(k);
  uint8_t plain[32];
  uint8_t zero_nonce[24] = {};
  // Opens the box with libsodium directly, so that a matching mistake in our sealing and opening
  // code cannot hide. The 48 bytes are a 16-byte tag and the 32-byte session key.
  ASSERT_EQ(crypto_secretbox_open_easy(plain, kx->sealed_key.data(), 48, zero_nonce, k->data()),
            0);
  EXPECT_EQ(0, memcmp(plain, kx->session_key.data(), 32));

  // Covers the tag and the ciphertext alike, since a change in either must make the open fail.
  for (size_t i = 0; i < 48; ++i) {
    auto bad = kx->sealed_key;
    bad[i] ^= 0x80;
    EXPECT_FALSE(open_session_key(host.secret(), kx->public_key, bad)) << i;
  }
  // The length must be exactly 48: one byte less is refused here and one byte more below.
  EXPECT_FALSE(open_session_key(host.secret(), kx->public_key, ByteView(kx->sealed_key).first(47)));
  Bytes longer(kx->sealed_key.begin(), kx->sealed_key.end());
  longer.push_back(0);
  EXPECT_FALSE(open_session_key(host.secret(), kx->public_key, longer));
}

// With either of these peer keys X25519 gives an all-zero result whatever the secret is. The
// shared key would then depend on nothing private, so sealing and opening must both refuse.
TEST(SessionKey, LowOrderPeerKeyIsRefused) {
  auto host = EphemeralKey::generate();
  Key32 zero{};
  Key32 one{};
  one[0] = 1;
  for (const Key32& peer : {zero, one}) {
    EXPECT_FALSE(box_shared_key(host.secret(), peer));
    auto kx = new_key_exchange(peer);
    ASSERT_FALSE(kx.ok());
    EXPECT_EQ(kx.error().message(), "invalid peer public key");
    EXPECT_FALSE(open_session_key(host.secret(), peer, Bytes(48, 0)));
  }
}

// ---- sealed frames ----

TEST(FrameKey, SealUsesCounterNonceStartingAtOne) {
  Key32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7);
  FrameKey send(key);
  Bytes abc = bytes_of("abc");
  for (uint8_t expected_nonce = 1; expected_nonce <= 2; ++expected_nonce) {
    Bytes sealed = seal_frame(send, abc);
    // Three bytes of text plus the 16-byte tag. The counter itself is not part of the frame.
    ASSERT_EQ(sealed.size(), 19u);
    EXPECT_EQ(send.counter(), expected_nonce);
    // The counter sits in the lowest bytes of the nonce and the rest is zero, so for values below
    // 256 setting the first byte is enough.
    uint8_t nonce[24] = {expected_nonce};
    Bytes raw(19);
    crypto_secretbox_easy(raw.data(), abc.data(), 3, nonce, key.data());
    EXPECT_EQ(sealed, raw);
  }
  EXPECT_EQ(seal_frame(send, {}).size(), 16u);
  // The counter is written lowest byte first: 0x0102 becomes 02 01, and 22 zero bytes fill the
  // nonce up to 24.
  EXPECT_EQ(hex(frame_nonce(0x0102)), "0201" + std::string(44, '0'));
}

TEST(FrameKey, OpenShortPayloads) {
  Key32 key{};
  key[3] = 9;
  // Both ends share the key bytes, but each object keeps its own counter.
  FrameKey send(key), recv(key);

  // 0 and 1 bytes pass unchanged and do not move the counter.
  for (const Bytes& tiny : {Bytes{}, Bytes{0x42}}) {
    auto got = open_frame(recv, tiny);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, tiny);
    EXPECT_EQ(recv.counter(), 0u);
  }
  // This opens only because the tiny payloads above left recv at 0. Had they moved it, recv would
  // expect a later nonce than the 1 that send used here.
  auto first = open_frame(recv, seal_frame(send, bytes_of("hello")));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, bytes_of("hello"));

  // A 10-byte payload fails, and the counter stays advanced.
  FrameKey fresh(key);
  auto bad = open_frame(fresh, Bytes(10, 0xAA));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "decryption error");
  // A frame that fails still uses up its number, so the receiver does not try the same nonce again
  // on the next frame.
  EXPECT_EQ(fresh.counter(), 1u);
}

TEST(FrameKey, InPlaceOpenAgreesWithOpen) {
  Key32 key{};
  key[0] = 5;
  FrameKey send(key);
  Bytes big(200 * 1024);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  // This is the first frame sealed under send, so it has counter 1 and needs no earlier opens.
  Bytes tampered = seal_frame(send, bytes_of("tampered"));
  tampered.back() ^= 1;
  // Each frame is opened under a fresh receiving key at the counter it was
  // sealed with.
  struct Case {
    const char* what;
    Bytes frame;
    uint64_t counter_before;
  };
  // The seal calls in this list run from top to bottom, so the three sealed cases get counters 2,
  // 3 and 4. Moving a row that seals means changing its counter_before as well.
  const Case cases[] = {
      {"empty", {}, 0},
      {"one byte", {0x42}, 0},
      {"shorter than a tag", Bytes(10, 0xAA), 0},
      {"tampered", tampered, 0},
      {"sealed empty", seal_frame(send, {}), 1},
      {"sealed text", seal_frame(send, bytes_of("hello")), 2},
      {"sealed 200 KB", seal_frame(send, big), 3},
  };
  for (const Case& c : cases) {
    FrameKey copy_key(key), place_key(key);
    // Sixteen zero bytes are long enough to count as a frame, so each open fails but still
    // advances the key. For the 200 KB case three such opens bring both keys to 3, and the real
    // frame is then opened at 4.
    for (uint64_t i = 0; i < c.counter_before; ++i) {
      (void)open_frame(copy_key, Bytes(16, 0));
      (void)open_frame(place_key, Bytes(16, 0));
    }
    auto copied = open_frame(copy_key, c.frame);
    // The in-place open works on the buffer it is given, so it gets its own copy and the table
    // entry stays as it was.
    Bytes frame = c.frame;
    const uint8_t* storage = frame.data();
    auto offset = open_frame_in_place(place_key, frame);
    ASSERT_EQ(offset.ok(), copied.ok()) << c.what;
    EXPECT_EQ(place_key.counter(), copy_key.counter()) << c.what;
    if (!copied.ok()) {
      EXPECT_EQ(offset.error().message(), copied.error().message()) << c.what;
      continue;
    }
    // The buffer must not be reallocated. The plaintext runs from the returned offset to the end
    // of the same storage.
    EXPECT_EQ(frame.data(), storage) << c.what;
    EXPECT_EQ(Bytes(frame.begin() + static_cast<ptrdiff_t>(*offset), frame.end()), *copied) << c.what;
  }
}

TEST(FrameKey, DirectionsCountIndependentlyAndTamperingFails) {
  Key32 key{};
  randombytes_buf(key.data(), key.size());
  // Four counters over one key, a sender and a receiver for each direction. Traffic one way must
  // not move the numbers of the other.
  FrameKey ctl_send(key), ctl_recv(key), host_send(key), host_recv(key);

  for (int i = 0; i < 3; ++i) {
    auto a = open_frame(host_recv, seal_frame(ctl_send, bytes_of("to host")));
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, bytes_of("to host"));
  }
  auto b = open_frame(ctl_recv, seal_frame(host_send, bytes_of("to controller")));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(host_send.counter(), 1u);
  EXPECT_EQ(ctl_send.counter(), 3u);

  // An empty payload sealed is 16 bytes and opens to nothing.
  auto empty = open_frame(host_recv, seal_frame(ctl_send, {}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  Bytes sealed = seal_frame(ctl_send, bytes_of("payload"));
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Every attempt starts from a copy at counter 4, so the damaged frame is opened at 5, the
    // number it was sealed with. With host_recv itself, the first failure would advance the
    // counter and later attempts would fail for that reason, whichever byte was changed.
    FrameKey probe = host_recv;
    Bytes bad = sealed;
    bad[i] ^= 1;
    auto r = open_frame(probe, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "decryption error");
  }
  // Out of order (a skipped frame) fails too: the nonce is implicit.
  Bytes next = seal_frame(ctl_send, bytes_of("next"));
  // next was sealed at 6, but host_recv is still at 4 and tries 5.
  EXPECT_FALSE(open_frame(host_recv, next).ok());
}

}  // namespace
}  // namespace pemvo::rd_core
