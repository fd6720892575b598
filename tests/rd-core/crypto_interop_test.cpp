// Our session crypto against independent implementations: the openssl
// command line for Ed25519 and PyNaCl for the sealed session key and frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "rd_core/crypto.h"
#include "test_util.h"

namespace pemvo::rd_core {
namespace {

namespace fs = std::filesystem;
using testing::hex;

// Owns one scratch directory for the length of a test. The destructor removes the whole tree, so
// key files written there go away even when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the generated name over the six X characters in place, so the template has to
    // be a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "rdcrypto.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, const Bytes& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Returns the status from std::system, where 0 means success. Both output streams are dropped, so
// a caller learns nothing but the status.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The zero byte before the end would expose code that treats the message as a C string and stops
// early.
const Bytes kMessage = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'b', 'y', 't', 'e', 's', 0, 1, 2};

TEST(CryptoInterop, OpensslSignatureOpensWithOurs) {
  TempDir dir;
  ASSERT_EQ(run("openssl genpkey -algorithm ed25519 -out " + (dir / "key.pem").string()), 0);
  write_file(dir / "msg", kMessage);
  ASSERT_EQ(run("openssl pkeyutl -sign -rawin -inkey " + (dir / "key.pem").string() + " -in " +
                (dir / "msg").string() + " -out " + (dir / "sig").string()),
            0);
  ASSERT_EQ(run("openssl pkey -in " + (dir / "key.pem").string() + " -pubout -outform DER -out " +
                (dir / "pub.der").string()),
            0);
  Bytes der = read_file(dir / "pub.der");
  ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo prefix (12) + raw key (32)
  Key32 pk;
  std::copy(der.end() - 32, der.end(), pk.begin());

  Bytes signed_msg = read_file(dir / "sig");
  ASSERT_EQ(signed_msg.size(), 64u);
  // openssl writes a detached signature, while sign_open expects the 64 signature bytes followed
  // by the message in one buffer.
  signed_msg.insert(signed_msg.end(), kMessage.begin(), kMessage.end());
  auto opened = sign_open(signed_msg, pk);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, kMessage);
  // Changes the last message byte from 2 to 3 and leaves the signature alone, so the refusal must
  // come from the message no longer matching.
  signed_msg.back() ^= 1;
  EXPECT_FALSE(sign_open(signed_msg, pk));
}

TEST(CryptoInterop, OurSignatureVerifiesWithOpenssl) {
  TempDir dir;
  SigningKey key = generate_signing_key();
  // These 12 bytes go in front of the raw key to form the 44-byte DER public key that openssl
  // reads.
  Bytes spki = testing::unhex("302a300506032b6570032100");
  spki.insert(spki.end(), key.public_key().begin(), key.public_key().end());
  write_file(dir / "pub.der", spki);
  Bytes signed_msg = sign_message(key, kMessage);
  // The first 64 bytes of the signed message are the signature, which openssl wants in a file of
  // its own.
  write_file(dir / "sig", Bytes(signed_msg.begin(), signed_msg.begin() + 64));
  write_file(dir / "msg", kMessage);
  const std::string verify = "openssl pkeyutl -verify -rawin -pubin -keyform DER -inkey " +
                             (dir / "pub.der").string() + " -sigfile " + (dir / "sig").string() +
                             " -in ";
  EXPECT_EQ(run(verify + (dir / "msg").string()), 0);
  Bytes other = kMessage;
  other[0] ^= 1;
  write_file(dir / "other", other);
  EXPECT_NE(run(verify + (dir / "other").string()), 0);
}

TEST(CryptoInterop, SealedKeyAndFramesOpenWithPyNaCl) {
  // The probe uses the same interpreter path as the real call below, so a skip here means that
  // call could not have imported nacl either.
  if (run("/usr/bin/python3 -c 'import nacl'") != 0) GTEST_SKIP() << "python3-nacl missing";
  auto host = EphemeralKey::generate();
  auto kx = new_key_exchange(host.public_key());
  ASSERT_TRUE(kx.ok());
  FrameKey send(kx->session_key);
  // The result is dropped because this call is needed just to move the counter. The next frame
  // then uses 2, the number written into the script's nonce, and a sender stuck at its first nonce
  // would fail.
  seal_frame(send, Bytes{1});  // counter 1
  Bytes second = seal_frame(send, kMessage);  // counter 2

  // The other side, written against PyNaCl: Box with a zero nonce for the
  // sealed key, SecretBox with the counter nonce for a frame. It prints the
  // opened frame in hex.
  TempDir dir;
  const std::string script =
      "import sys\n"
      "from nacl.public import PrivateKey, PublicKey, Box\n"
      "from nacl.secret import SecretBox\n"
      "sk, peer, sealed, frame = (bytes.fromhex(a) for a in sys.argv[1:5])\n"
      "key = Box(PrivateKey(sk), PublicKey(peer)).decrypt(sealed, bytes(24))\n"
      "nonce = (2).to_bytes(8, 'little') + bytes(16)\n"
      "print(SecretBox(key).decrypt(frame, nonce).hex())\n";
  write_file(dir / "open.py", Bytes(script.begin(), script.end()));
  const std::string cmd = "/usr/bin/python3 " + (dir / "open.py").string() + " " +
                          hex(host.secret()) + " " + hex(kx->public_key) + " " +
                          hex(kx->sealed_key) + " " + hex(second) + " > " +
                          (dir / "out").string();
  // Calls std::system directly because run() appends its own redirect to /dev/null, which would
  // override the one to the out file and leave it empty.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Bytes out = read_file(dir / "out");
  // Python's print ends the hex text with a newline, so the expected text needs one too.
  EXPECT_EQ(std::string(out.begin(), out.end()), hex(kMessage) + "\n");
}

}  // namespace
}  // namespace pemvo::rd_core
