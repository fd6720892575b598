/*
 * Tests the initiator's handshake and the sealing of single frames. A published vector with fixed
 * keys goes through the seam functions, which accept a chosen ephemeral key, prologue and payload;
 * the other handshake tests use the normal entry points against a small responder run by the test.
 * In both cases initiate yields a message and a state, and finish consumes that state together
 * with the response to give the transport keys. The secrets in the state are expected to be zero
 * after finish, on success and on refusal alike, so a state serves for one attempt.
 */
#include "ts2021/noise.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "hex.h"
#include "ts2021/handshake_seam.h"

namespace pemvo::ts2021 {
namespace {

using test::hex;
using test::unhex;
using test::unhex_array;

// The public cacophony vector for Noise_IK_25519_ChaChaPoly_BLAKE2s. Its
// transport messages use Noise's own little-endian nonce.
nlohmann::json ik_vector() {
  std::ifstream in(PEMVO_SOURCE_DIR "/tests/ts2021/data/noise-ik-chachapoly-blake2s.json");
  const auto doc = nlohmann::json::parse(in);
  for (const auto& v : doc["vectors"])
    if (v["protocol_name"] == kProtocolName) return v;
  // Records a failure and returns a null value, so the caller runs on without a vector.
  ADD_FAILURE() << "no IK vector";
  return {};
}

// Seals without a frame header and with a nonce the caller picks, so it can check both the byte
// order and the body of a frame.
std::vector<std::uint8_t> seal_with(const Key32& key, const Nonce12& nonce, ByteSpan pt) {
  std::vector<std::uint8_t> out(pt.size() + kAeadTag);
  EXPECT_TRUE(aead_seal(key, nonce, {}, pt, out));
  return out;
}

TEST(Ts2021Noise, SharedIkVectorThroughTheSeam) {
  const auto v = ik_vector();
  const auto& msgs = v["messages"];
  seam::InitiatorInputs in;
  // With the ephemeral key fixed, the first message is reproducible and can be compared byte for
  // byte.
  in.ephemeral = unhex_array(v["init_ephemeral"].get<std::string>());
  in.prologue = unhex(v["init_prologue"].get<std::string>());
  in.payload = unhex(msgs[0]["payload"].get<std::string>());
  const Key32 s = unhex_array(v["init_static"].get<std::string>());
  const Key32 rs = unhex_array(v["init_remote_static"].get<std::string>());

  auto init = seam::initiate(s, rs, in);
  EXPECT_EQ(hex(init.message), msgs[0]["ciphertext"].get<std::string>());

  auto done = seam::finish(init.state, unhex(msgs[1]["ciphertext"].get<std::string>()));
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(hex(done->payload), msgs[1]["payload"].get<std::string>());
  EXPECT_EQ(hex(done->handshake_hash), v["handshake_hash"].get<std::string>());
  // Both private keys must be gone from the state once the handshake has finished.
  EXPECT_EQ(init.state.e, Key32{});
  EXPECT_EQ(init.state.s, Key32{});

  // Messages 3..6 alternate initiator -> responder (our send key) and back
  // (our receive key), counters 0, 0, 1, 1. Counter 0 gives the same nonce in
  // both byte orders; counter 1 does not.
  for (int i = 2; i < 6; ++i) {
    // i = 2, 3, 4, 5 gives send 0, receive 0, send 1, receive 1, since (i - 2) / 2 rounds down.
    const Key32& key = i % 2 == 0 ? done->keys.send_key : done->keys.recv_key;
    const std::uint64_t counter = (i - 2) / 2;
    const auto pt = unhex(msgs[i]["payload"].get<std::string>());
    const std::string want = msgs[i]["ciphertext"].get<std::string>();
    auto frame = noise_seal_frame(key, counter, pt);
    ASSERT_TRUE(frame.ok());
    // Drops the header, two hex digits per byte, because the vector holds only ciphertext and tag.
    const std::string ours = hex(*frame).substr(2 * kFrameHeaderSize);
    if (counter == 0) {
      EXPECT_EQ(ours, want) << "message " << i + 1;
    } else {
      EXPECT_NE(ours, want) << "message " << i + 1;
      // Sealing again with the little-endian nonce matches, which shows that key and payload are
      // right and only the nonce order differs.
      EXPECT_EQ(hex(seal_with(key, nonce_le(counter), pt)), want) << "message " << i + 1;
    }
  }
}

// A responder built from the same primitives but run by the test, so that
// real responses can be made and then damaged.
struct Responder {
  Key32 static_private = unhex_array("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
  Key32 ephemeral = unhex_array("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");

  // Reads the 101-byte initiation and answers with 51 bytes.
  std::vector<std::uint8_t> answer(ByteSpan initiation, TransportKeys* keys = nullptr) {
    // Each mix below must happen in the same order as on the initiator's side. One step moved or
    // left out changes the hash or chaining key, and the next decryption fails.
    SymmetricState sym;
    sym.initialize(kProtocolName);
    const std::string prologue = std::string(kProloguePrefix) + "1";
    sym.mix_hash({reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()});
    // The responder's static public key is known to the initiator beforehand, so it enters the
    // hash before any message bytes.
    sym.mix_hash(x25519_public(static_private));
    Key32 ie{};
    // The initiation is 5 header bytes, a 32-byte ephemeral key at 5, the sealed static key at 37
    // (32 + 16 tag) and the tag of an empty payload at 85, 101 bytes in all.
    std::copy_n(initiation.begin() + 5, 32, ie.begin());
    sym.mix_hash(ie);
    sym.mix_key(static_private, ie);
    auto is = sym.decrypt_and_hash(initiation.subspan(37, 48));
    EXPECT_TRUE(is.has_value());
    Key32 is_key{};
    std::copy_n(is->begin(), 32, is_key.begin());
    // The initiator's static key can be mixed only now, because it had to be decrypted with the
    // key from the previous mix.
    sym.mix_key(static_private, is_key);
    EXPECT_TRUE(sym.decrypt_and_hash(initiation.subspan(85, 16)).has_value());
    const Key32 re = x25519_public(ephemeral);
    sym.mix_hash(re);
    // The response mixes the new ephemeral key with the initiator's ephemeral key first and its
    // static key second.
    sym.mix_key(ephemeral, ie);
    sym.mix_key(ephemeral, is_key);
    auto tag = sym.encrypt_and_hash({});
    std::vector<std::uint8_t> out(kResponseSize);
    out[0] = kTypeResponse;
    // The length field is bytes 1 and 2. The high byte stays zero, and 48 is the 32-byte key plus
    // the 16-byte tag.
    out[2] = 48;
    std::copy(re.begin(), re.end(), out.begin() + 3);
    std::copy(tag.begin(), tag.end(), out.begin() + 35);
    if (keys != nullptr) {
      std::array<Bytes32, 2> okm{};
      hkdf(sym.ck, {}, okm);
      // The responder sends with the second key and receives with the first, the mirror image of
      // the initiator.
      keys->send_key = okm[1];
      keys->recv_key = okm[0];
    }
    return out;
  }
};

const Key32 kMachine = unhex_array("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");

TEST(Ts2021Noise, InitiationLayoutAndFreshEphemeral) {
  Responder r;
  auto a = noise_initiate(kMachine, x25519_public(r.static_private));
  auto b = noise_initiate(kMachine, x25519_public(r.static_private));
  // The last two bytes are the length, 0x0060 = 96: 32 + 48 + 16 bytes after the five-byte header.
  EXPECT_EQ(hex(std::span(a.message).first(5)), "0001010060");
  // Bytes 5 to 36 are the ephemeral public key, which must differ between two initiations with the
  // same static keys.
  EXPECT_NE(std::vector(a.message.begin() + 5, a.message.begin() + 37),
            std::vector(b.message.begin() + 5, b.message.begin() + 37));

  TransportKeys server;
  auto response = r.answer(a.message, &server);
  auto keys = noise_finish(a.state, response);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(keys->send_key, server.recv_key);
  EXPECT_EQ(keys->recv_key, server.send_key);
}

TEST(Ts2021Noise, FinishRefusesBadResponsesAndAlwaysWipesKeys) {
  Responder r;
  const Key32 server_pub = x25519_public(r.static_private);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string want;
  };
  // An empty want means the response must be accepted. The length, type and declared-length cases
  // each have their own message, while damage to the key or the tag gives the same one.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"50 bytes", [](auto& m) { m.pop_back(); }, "回應長度 50 ≠ 51"},
      {"52 bytes", [](auto& m) { m.push_back(0); }, "回應長度 52 ≠ 51"},
      {"type 4", [](auto& m) { m[0] = 4; }, "回應型別 4 ≠ 2"},
      {"declared 49", [](auto& m) { m[2] = 0x31; }, "回應宣告長度 49"},
      {"flipped key bit", [](auto& m) { m[3] ^= 1; }, "握手回應驗證失敗"},
      {"flipped tag bit", [](auto& m) { m[50] ^= 0x80; }, "握手回應驗證失敗"},
  };
  for (const auto& c : cases) {
    // A new initiation is needed for each case, since finish wipes the state it is given.
    auto init = noise_initiate(kMachine, server_pub);
    auto response = r.answer(init.message);
    c.damage(response);
    auto keys = noise_finish(init.state, response);
    if (c.want.empty()) {
      EXPECT_TRUE(keys.ok()) << c.name;
    } else {
      ASSERT_FALSE(keys.ok()) << c.name;
      EXPECT_EQ(keys.error().message(), c.want) << c.name;
    }
    // Checked for the valid case and also for responses refused on length or type.
    EXPECT_EQ(init.state.e, Key32{}) << c.name;
    EXPECT_EQ(init.state.s, Key32{}) << c.name;
  }

  // An answer to an earlier initiation does not verify.
  auto first = noise_initiate(kMachine, server_pub);
  auto second = noise_initiate(kMachine, server_pub);
  // The response is well formed but was computed from the first initiation's ephemeral key, so its
  // tag does not fit the second state.
  auto keys = noise_finish(second.state, r.answer(first.message));
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(), "握手回應驗證失敗");
}

// The control protocol mixes an all-zero DH result like any other (the
// data plane's rules refuse it, which its own tests show).
TEST(Ts2021Noise, AllZeroDhIsMixedUnderTheControlRules) {
  SymmetricState sym;
  sym.initialize(kProtocolName);
  const Bytes32 before = sym.ck;
  // Key32{7} is a 7 followed by 31 zero bytes. mix_key has to report success although the peer's
  // point is all zero.
  EXPECT_TRUE(sym.mix_key(Key32{7}, Key32{}));  // the identity point: DH is zero
  // The chaining key still moves on, and the nonce counter stands at zero for the new key.
  EXPECT_NE(sym.ck, before);
  EXPECT_EQ(sym.n, 0u);
}

TEST(Ts2021Noise, SealFrameSizesAndNonce) {
  const Key32 key = unhex_array("0101010101010101010101010101010101010101010101010101010101010101");
  std::vector<std::uint8_t> max(4077, 0xab);
  auto big = noise_seal_frame(key, 0, max);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), 4096u);
  // 04 is the record type and 0x0ffd = 4093, which is 4077 + 16; with the header the frame is 4096
  // bytes.
  EXPECT_EQ(hex(std::span(*big).first(3)), "040ffd");

  // One byte more and the frame is refused, not split; cutting data into pieces is left to the
  // caller.
  max.push_back(0);
  auto too_big = noise_seal_frame(key, 0, max);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(), "明文過長");

  auto empty = noise_seal_frame(key, 0, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 19u);
  // An empty plaintext still carries a tag: length 0x0010 = 16, and 19 bytes with the header.
  EXPECT_EQ(hex(std::span(*empty).first(3)), "040010");
  EXPECT_EQ(std::vector(empty->begin() + 3, empty->end()), seal_with(key, Nonce12{}, {}));

  // Counter 256: nonce ends 01 00.
  const std::vector<std::uint8_t> pt = {1, 2, 3};
  // 256 is the first counter that needs a second byte, so a wrong byte order would show here.
  auto f256 = noise_seal_frame(key, 256, pt);
  ASSERT_TRUE(f256.ok());
  const Nonce12 n256 = unhex_array<12>("000000000000000000000100");
  EXPECT_EQ(std::vector(f256->begin() + 3, f256->end()), seal_with(key, n256, pt));
}

}  // namespace
}  // namespace pemvo::ts2021
