/*
 * Pins down how node keys are read from hex, stored in a file and created on first start, and how
 * a typed server address is split into host, port and TLS flag. Expected keys are decoded by
 * key_of without the parser under test, and error_of turns a result into text so that one table
 * can hold both accepted and refused input. The key file is first checked as plain text, parsed
 * and formatted, and then on disk through load_or_create_keys. The disk tests each work in a
 * temporary folder of their own, one of them with several processes starting at once.
 */
#include "vpn_node/keys.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "test_support/process.h"

namespace fs = std::filesystem;
using namespace pemvo;
using namespace pemvo::vpn_node;

namespace {

const std::string kHexA = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const std::string kHexB = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
// 31 zero bytes and then ff, so a writer that dropped leading zeros would not give 64 digits.
const std::string kHexC = std::string(62, '0') + "ff";

// Goes straight to the base decoder, so expected values do not depend on key_from_hex. Bad hex
// marks the test as failed but still returns a key.
Key32 key_of(const std::string& hex) {
  Key32 k{};
  EXPECT_TRUE(base::hex_decode_into(hex, k.data(), k.size()));
  return k;
}

// A success gives a fixed text instead of touching an error that is not there, so an unexpected
// success shows up as a plain mismatch.
std::string error_of(const auto& result) { return result.ok() ? "(ok)" : result.error().message(); }

}  // namespace

// Trimming covers Unicode spaces such as U+3000 and U+00A0. Length is judged in decoded bytes: 62
// digits make 31 bytes and are refused as not 32, while 63 digits fail earlier as an odd number. A
// 0x prefix is not skipped; its 0 is a valid digit, so the fault is the x at position 1.
TEST(KeyFromHex, AcceptsEitherCaseAndSurroundingSpaceAndNamesTheFault) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted as key A
  } cases[] = {
      {kHexA, ""},
      {"  " + kHexA + "\n", ""},
      {"\u3000\t" + kHexA + "\u00a0", ""},
      {"77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A", ""},
      {"zz" + kHexA.substr(2), "Invalid character 'z' at position 0"},
      {kHexA.substr(0, 10) + "g" + kHexA.substr(11), "Invalid character 'g' at position 10"},
      {kHexA.substr(0, 62), "金鑰不是 32 bytes"},
      {kHexA + "00", "金鑰不是 32 bytes"},
      {"", "金鑰不是 32 bytes"},
      {"   ", "金鑰不是 32 bytes"},
      {kHexA.substr(1), "Odd number of digits"},
      {"0x" + kHexA.substr(2), "Invalid character 'x' at position 1"},
  };
  for (const Case& c : cases) {
    auto key = key_from_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(key.ok()) << c.text << ": " << error_of(key);
      EXPECT_EQ(*key, key_of(kHexA)) << c.text;
    } else {
      EXPECT_EQ(error_of(key), c.error) << c.text;
    }
  }
}

// Unknown members such as comment are skipped, but a repeated known one is an error. The array
// form takes its keys by position: machine, node, disco. In the last row disco stands first in the
// text and is bad too, yet the error is the one for node, whose 62 digits make only 31 bytes.
TEST(KeysFile, ParsesObjectsInAnyOrderAndTheArrayFormAndReportsTheFirstFault) {
  const std::string a = "\"" + kHexA + "\"";
  const std::string b = "\"" + kHexB + "\"";
  const std::string c = "\"" + kHexC + "\"";
  struct Case {
    std::string text;
    std::string error;  // a piece of the message; empty: keys A, B, C
  } cases[] = {
      {"{\"machine\":" + a + ",\"node\":" + b + ",\"disco\":" + c + "}", ""},
      {" {\"disco\":" + c + ",\"comment\":{\"x\":[1]},\"machine\":" + a + ",\"node\":" + b + "}\n", ""},
      {"[" + a + "," + b + "," + c + "]", ""},
      {"{\"machine\":" + a + ",\"node\":" + b + "}", "missing field `disco`"},
      {"{\"machine\":" + a + ",\"machine\":" + a + ",\"node\":" + b + ",\"disco\":" + c + "}",
       "duplicate field `machine`"},
      {"{\"machine\":1,\"node\":" + b + ",\"disco\":" + c + "}", "invalid type"},
      {"{\"machine\":" + a + ",\"node\":" + b + ",\"disco\":" + c + "} x", "trailing characters"},
      {"{\"machine\":" + a + ",", "EOF while parsing"},
      {"[" + a + "," + b + "]", "invalid length 2"},
      // The first failing member in the order machine, node, disco.
      {"{\"disco\":\"zz\",\"machine\":" + a + ",\"node\":\"" + kHexB.substr(0, 62) + "\"}",
       "金鑰不是 32 bytes"},
  };
  for (const Case& cs : cases) {
    auto keys = parse_keys_file(cs.text);
    if (cs.error.empty()) {
      ASSERT_TRUE(keys.ok()) << cs.text << ": " << error_of(keys);
      // The three keys differ, so a member stored in the wrong place fails the comparison.
      EXPECT_EQ(*keys, NodeKeys(key_of(kHexA), key_of(kHexB), key_of(kHexC)));
    } else {
      EXPECT_NE(error_of(keys).find(cs.error), std::string::npos) << cs.text << " gave " << error_of(keys);
    }
  }
}

// Five lines means four line feeds, with none after the closing brace. Parsing the text again must
// give equal keys, which ties the writer to the reader.
TEST(KeysFile, WrittenFormIsFiveLinesWithoutFinalNewlineAndReadsBack) {
  const NodeKeys keys(key_of(kHexA), key_of(kHexB), key_of(kHexC));
  const std::string text = format_keys_file(keys);
  EXPECT_EQ(text, "{\n  \"machine\": \"" + kHexA + "\",\n  \"node\": \"" + kHexB + "\",\n  \"disco\": \"" +
                      kHexC + "\"\n}");
  auto back = parse_keys_file(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, keys);
}

// Machine gets the filler key C, so that node and disco hold the two private keys whose public
// halves are known.
TEST(KeysFile, PublicKeysAreTheX25519KeysOfNodeAndDisco) {
  // RFC 7748 section 6.1: Alice's and Bob's key pairs.
  const NodeKeys keys(key_of(kHexC), key_of(kHexA), key_of(kHexB));
  EXPECT_EQ(base::hex_encode(node_public_key(keys).data(), 32),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(base::hex_encode(disco_public_key(keys).data(), 32),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(KeysFile, FirstRunCreatesFoldersAndAPrivateFileThatTheNextRunReads) {
  test_support::TempDir dir;
  // Neither a nor b exists yet, so the call has to create both folders before the file.
  const fs::path file = dir.path() / "a" / "b" / "vpn-keys.json";
  auto created = load_or_create_keys(file);
  ASSERT_TRUE(created.ok()) << error_of(created);
  // The keys are compared pair by pair, which would catch one random draw being used for several
  // of them.
  EXPECT_NE(created->machine, created->node);
  EXPECT_NE(created->node, created->disco);
  EXPECT_NE(created->machine, created->disco);

  const std::string text = *base::read_file(file);
  EXPECT_EQ(text, format_keys_file(*created));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Private keys must be readable by the owner alone, which a
  // usual umask of 022 would not bring about by itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file exists now, so this call takes the reading path; new keys would give the node another
  // identity.
  auto again = load_or_create_keys(file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *created);
}

TEST(KeysFile, DamagedOrUnreadableFilesAreReportedAndLeftAlone) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "vpn-keys.json";
  // The node key is two digits short. Creating fresh keys over such a file would destroy the two
  // that are still good, so the bytes must be unchanged after the error.
  const std::string damaged =
      "{\"machine\":\"" + kHexA + "\",\"node\":\"" + kHexB.substr(0, 62) + "\",\"disco\":\"" + kHexC + "\"}";
  ASSERT_TRUE(base::write_file_new(file, damaged).ok());
  EXPECT_EQ(error_of(load_or_create_keys(file)), "金鑰不是 32 bytes");
  EXPECT_EQ(*base::read_file(file), damaged);

  // A folder where the file should be: the system's error alone.
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  auto read_dir = load_or_create_keys(folder);
  ASSERT_FALSE(read_dir.ok());
  EXPECT_EQ(read_dir.error().message(), base::Error::from_errno(EISDIR).message());
  // A chain of one entry means that no context was wrapped around the system error.
  EXPECT_EQ(read_dir.error().chain().size(), 1u);

  // A file where a folder should be.
  auto under_file = load_or_create_keys(file / "sub" / "vpn-keys.json");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(), base::Error::from_errno(ENOTDIR).message());
}

// Each child records the keys it ended up with, and all records must match the stored file. A
// process that loses the race must therefore return the winner's keys and not those it made
// itself. The folder is missing as well, so its creation is raced too.
TEST(KeysFile, RacingFirstStartsAllEndWithTheSameKeys) {
  test_support::TempDir dir;
  const fs::path file = dir.path() / "new" / "vpn-keys.json";
  constexpr int kProcs = 8;
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      auto keys = load_or_create_keys(file);
      // _exit skips destructors, so a child does not clean up the temporary folder that the parent
      // and its siblings still use. Status 1 means the keys failed, 2 that the record could not be
      // written.
      if (!keys.ok()) ::_exit(1);
      const fs::path seen = dir.path() / ("seen-" + std::to_string(i));
      ::_exit(base::write_file_new(seen, format_keys_file(*keys)).ok() ? 0 : 2);
    }
    kids.push_back(kid);
  }
  for (pid_t kid : kids) {
    int status = 0;
    // All children are waited for before the files are read, or a record might not exist yet.
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string stored = *base::read_file(file);
  for (int i = 0; i < kProcs; ++i) {
    EXPECT_EQ(*base::read_file(dir.path() / ("seen-" + std::to_string(i))), stored) << i;
  }
}

// Outer spaces and trailing slashes go first, then the scheme sets TLS and the default port: 443
// with TLS for https or no scheme, 80 without TLS for http. A port of 80 alone does not turn TLS
// off. Several colons without brackets are taken as an IPv6 host without a port. The last row
// fails on its port because, without the slashes, only https: is left, a host with an empty port.
TEST(ServerUrl, NormalisesWhatUsersTypeAndNamesTheFault) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
    bool tls;
    // When this is set, host, port and tls are fillers and are not compared.
    std::string error;
  } cases[] = {
      {"vpn.example.net", "vpn.example.net", 443, true, ""},
      {"  https://vpn.example.net:8443// ", "vpn.example.net", 8443, true, ""},
      {"http://127.0.0.1:8080/", "127.0.0.1", 8080, false, ""},
      {"http://host", "host", 80, false, ""},
      {"[2001:db8::1]:8443", "2001:db8::1", 8443, true, ""},
      {"2001:db8::1", "2001:db8::1", 443, true, ""},
      {"[::1]", "::1", 443, true, ""},
      {"host:+80", "host", 80, true, ""},
      {":0", "", 0, true, ""},
      {"host/path", "", 0, true, "伺服器網址格式不對：host/path"},
      {"ftp://host", "", 0, true, "伺服器網址格式不對：ftp://host"},
      {"HTTPS://host", "", 0, true, "伺服器網址格式不對：HTTPS://host"},
      {" / ", "", 0, true, "伺服器網址格式不對："},
      {"host:", "", 0, true, "埠不對："},
      {"host:70000", "", 0, true, "埠不對：70000"},
      {"host:65536", "", 0, true, "埠不對：65536"},
      {"host:-1", "", 0, true, "埠不對：-1"},
      {"host:+", "", 0, true, "埠不對：+"},
      {"host:8a", "", 0, true, "埠不對：8a"},
      {"https://", "", 0, true, "埠不對："},
  };
  for (const Case& c : cases) {
    auto server = parse_server_url(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(server.ok()) << c.text << ": " << error_of(server);
      EXPECT_EQ(server->host, c.host) << c.text;
      EXPECT_EQ(server->port, c.port) << c.text;
      EXPECT_EQ(server->tls, c.tls) << c.text;
    } else {
      EXPECT_EQ(error_of(server), c.error) << c.text;
    }
  }
}
