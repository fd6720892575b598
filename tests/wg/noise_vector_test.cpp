// The IKpsk2 handshake against the published Noise test vectors: ephemeral
// keys, prologue and payloads injected, bare Noise messages out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "wg/noise.h"

namespace pemvo::wg::noise {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bad hex marks the test as failed but does not stop it: the caller goes on with an empty buffer.
Bytes unhex(const std::string& s) {
  auto r = base::hex_decode(s);
  EXPECT_TRUE(r.ok()) << s;
  return r.ok() ? Bytes(r->begin(), r->end()) : Bytes{};
}

Key32 key(const std::string& s) {
  Key32 k{};
  EXPECT_TRUE(base::hex_decode_into(s, k.data(), k.size())) << s;
  return k;
}

std::string hex(std::span<const std::uint8_t> b) { return base::hex_encode(b.data(), b.size()); }

// Searches the file for the one protocol these tests cover. When it is missing the result is a
// null value, which the caller must check before indexing into it.
nlohmann::json psk2_vector() {
  std::ifstream in(PEMVO_SOURCE_DIR "/tests/ts2021/data/noise-ik-chachapoly-blake2s.json");
  const auto doc = nlohmann::json::parse(in);
  for (const auto& v : doc["vectors"])
    if (v["protocol_name"] == "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s") return v;
  ADD_FAILURE() << "vector missing";
  return {};
}

// Each message is written by one side, compared with the vector byte for byte, and then read by
// the other side. The read also moves the reader's state forward, so the steps must stay in this
// order.
TEST(NoiseIkPsk2, MatchesPublishedVector) {
  const auto v = psk2_vector();
  ASSERT_FALSE(v.is_null());
  // The vector's own protocol name goes in where the other tests pass kWireGuardConstruction,
  // because the name is hashed into the starting state.
  const std::string name = v["protocol_name"];
  const Bytes prologue = unhex(v["init_prologue"]);
  const Key32 psk = key(v["init_psks"][0]);
  Identity init{key(v["init_static"]), {}};
  init.public_key = ts2021::x25519_public(init.private_key);
  Identity resp{key(v["resp_static"]), {}};
  resp.public_key = ts2021::x25519_public(resp.private_key);
  // Confirms that the responder's derived public key is the one the initiator was given in the
  // vector. A mismatch here would otherwise show up only as a wrong ciphertext.
  ASSERT_EQ(hex(resp.public_key), v["init_remote_static"].get<std::string>());
  const auto& msgs = v["messages"];

  // Message 1: initiator -> responder.
  const Bytes p0 = unhex(msgs[0]["payload"]);
  Bytes m0(initiation_size(p0.size()));
  // A fixed ephemeral key makes the output repeatable; with a random one the ciphertext could not
  // be compared.
  auto ini = write_initiation(name, prologue, init, resp.public_key, key(v["init_ephemeral"]), p0, m0);
  ASSERT_TRUE(ini);
  EXPECT_EQ(hex(m0), msgs[0]["ciphertext"].get<std::string>());
  Bytes got0(p0.size());
  auto rsp = read_initiation(name, unhex(v["resp_prologue"]), resp, m0, got0);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(got0, p0);
  // The responder is not told who is calling: it learns the initiator's static key by decrypting
  // message 1.
  EXPECT_EQ(rsp->remote_static, init.public_key);

  // Message 2: responder -> initiator.
  const Bytes p1 = unhex(msgs[1]["payload"]);
  Bytes m1(response_size(p1.size()));
  // The pre-shared key enters only in message 2, as psk2 says, so message 1 was written and read
  // without it.
  ASSERT_TRUE(write_response(*rsp, key(v["resp_ephemeral"]), psk, p1, m1));
  EXPECT_EQ(hex(m1), msgs[1]["ciphertext"].get<std::string>());
  Bytes got1(p1.size());
  ASSERT_TRUE(read_response(*ini, init, psk, m1, got1));
  EXPECT_EQ(got1, p1);

  EXPECT_EQ(hex(ini->sym.hash()), v["handshake_hash"].get<std::string>());
  EXPECT_EQ(hex(rsp->sym.hash()), v["handshake_hash"].get<std::string>());

  // Transport: the initiator sends with the first key of the split; each
  // direction counts its own little-endian nonce from 0.
  auto [i_send, i_recv] = ini->sym.split();
  auto [r_first, r_second] = rsp->sym.split();
  EXPECT_EQ(i_send, r_first);
  EXPECT_EQ(i_recv, r_second);
  ts2021::ChaChaPoly from_init(i_send), from_resp(i_recv);
  std::uint64_t n_init = 0, n_resp = 0;
  for (std::size_t i = 2; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes p = unhex(msgs[i]["payload"]);
    Bytes c(p.size() + kTag);
    // Messages 0 and 1 were the handshake, so transport starts at 2 with the initiator and then
    // alternates. Message 2 uses n_init 0, message 3 uses n_resp 0, and message 4 uses n_init 1.
    const bool by_initiator = i % 2 == 0;
    auto& cipher = by_initiator ? from_init : from_resp;
    auto& n = by_initiator ? n_init : n_resp;
    ASSERT_TRUE(cipher.seal(ts2021::nonce_le(n++), {}, p, c));
    EXPECT_EQ(hex(c), msgs[i]["ciphertext"].get<std::string>());
  }
}

TEST(NoiseIkPsk2, WrongPskOrTamperedMessagesFail) {
  const Key32 psk{1};
  Identity a{Key32{7}, {}}, b{Key32{9}, {}};
  a.public_key = ts2021::x25519_public(a.private_key);
  b.public_key = ts2021::x25519_public(b.private_key);
  const Bytes prologue = {'p'};
  Bytes m0(initiation_size(0));
  auto ini = write_initiation(kWireGuardConstruction, prologue, a, b.public_key, Key32{3}, {}, m0);
  ASSERT_TRUE(ini);
  // With an empty payload, message 1 is a 32-byte ephemeral key, 48 bytes of encrypted static key
  // and a 16-byte tag. The flipped bits fall in bytes 0, 40 and 90, one in each part.
  for (std::size_t bit : {0u, 40u * 8, 90u * 8 + 3}) {
    Bytes t = m0;
    t[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(read_initiation(kWireGuardConstruction, prologue, b, t, {})) << bit;
  }
  // The prologue is not sent, only hashed by both sides, so a different one makes authentication
  // fail.
  EXPECT_FALSE(read_initiation(kWireGuardConstruction, Bytes{'q'}, b, m0, {}));
  auto rsp = read_initiation(kWireGuardConstruction, prologue, b, m0, {});
  ASSERT_TRUE(rsp);
  Bytes m1(response_size(0));
  ASSERT_TRUE(write_response(*rsp, Key32{5}, psk, {}, m1));
  EXPECT_FALSE(read_response(*ini, a, Key32{2}, m1, {}));
  // A failed attempt leaves the state able to take the real response.
  EXPECT_TRUE(read_response(*ini, a, psk, m1, {}));
}

TEST(NoiseIkPsk2, AllZeroDhIsRefused) {
  // A low-order point as the peer's static key makes every DH with it zero.
  Key32 low_order{};  // the identity point
  Identity a{Key32{7}, {}};
  a.public_key = ts2021::x25519_public(a.private_key);
  Bytes m0(initiation_size(0));
  // The refusal comes while writing, so no message to such a peer is ever produced.
  EXPECT_FALSE(write_initiation(kWireGuardConstruction, {}, a, low_order, Key32{3}, {}, m0));
}

}  // namespace
}  // namespace pemvo::wg::noise
