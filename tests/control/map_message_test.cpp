// decode_map_message: framing, zstd payloads made by the Debian zstd tool,
// and the size bounds.
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <iterator>

#include "control/wire.h"
#include "test_support/piece_source.h"
#include "test_support/process.h"

namespace pemvo::control {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  Bytes out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

Bytes frame(const Bytes& payload) {
  return frame(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

MapResponse keep_alive() {
  MapResponse m;
  m.keep_alive = true;
  return m;
}

TEST(MapMessage, Framing) {
  const std::string ka = R"({"KeepAlive":true})";
  Bytes two = frame(ka + "\n");
  Bytes second = frame(R"({"Domain":"example.net"})");
  two.insert(two.end(), second.begin(), second.end());
  Bytes hundred_short = {100, 0, 0, 0};
  hundred_short.resize(103, ' ');

  struct Case {
    const char* name;
    Bytes buffer;
    // consumed == 0: incomplete; else decoded with that count; or the error.
    size_t consumed;
    std::string error;
  };
  const Case cases[] = {
      {"three bytes", {0x05, 0, 0}, 0, ""},
      {"length 100, 103 bytes", hundred_short, 0, ""},
      {"first of two messages", two, 4 + ka.size() + 1, ""},
      {"keep-alive then x", frame(ka + "x"), 0, "trailing characters at line 1 column 19"},
      {"28 B5 2F is not zstd", frame(Bytes{0x28, 0xB5, 0x2F}),
       0, "expected value at line 1 column 1"},
      {"zero length", frame(""), 0, "EOF while parsing a value at line 1 column 0"},
      {"magic without a frame", frame(Bytes{0x28, 0xB5, 0x2F, 0xFD}), 0, "zstd frame cut short"},
      {"over the bound, prefix alone", {0x01, 0x00, 0x00, 0x10}, 0,
       "map 訊息過大：268435457 bytes"},
      {"largest prefix", {0xFF, 0xFF, 0xFF, 0xFF}, 0, "map 訊息過大：4294967295 bytes"},
      {"at the bound, still incomplete", {0x00, 0x00, 0x00, 0x10, '{'}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = c.buffer;
    auto got = decode_map_message(c.buffer);
    EXPECT_EQ(c.buffer, before);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (c.consumed == 0) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->consumed, c.consumed);
    EXPECT_EQ((*got)->response, keep_alive());
  }

  // The caller drops what was consumed; the second message follows.
  auto first = decode_map_message(two).value().value();
  auto rest = std::span<const uint8_t>(two).subspan(first.consumed);
  auto next = decode_map_message(rest).value().value();
  EXPECT_EQ(next.consumed, rest.size());
  EXPECT_EQ(next.response.domain, "example.net");
}

Bytes zstd(std::string_view text) {
  Bytes out(ZSTD_compressBound(text.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// A compressed map is read as it is decompressed, yet a frame that fails
// fails the message with the decoder's error even when the text read so far
// was already wrong; and its peer lists are counted before they are read.
TEST(MapMessage, CompressedTextReadWhileDecompressed) {
  std::string text = R"({"Domain":x,"Health":[")" + std::string(300000, 'h') + R"("]})";
  const Bytes whole = zstd(text);
  auto wrong_text = decode_map_message(frame(whole));
  ASSERT_FALSE(wrong_text.ok());
  EXPECT_EQ(wrong_text.error().message(), "expected value at line 1 column 11");
  auto cut = decode_map_message(frame(Bytes(whole.begin(), whole.end() - 1)));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "zstd frame cut short");

  std::string peers = R"({"Peers":[)";
  for (int i = 1; i <= 1000; ++i) {
    peers += std::string(i > 1 ? "," : "") + R"({"ID":)" + std::to_string(i) + "}";
  }
  peers += "]}";
  auto read = decode_map_message(frame(zstd(peers)));
  ASSERT_TRUE(read.ok()) << read.error().message();
  const auto& list = read->value().response.peers;
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.back().id, 1000);
  EXPECT_EQ(list.capacity(), list.size());
}

// Empty peer records by the million: the list is refused where it outgrows
// the element bound, and neither the count made before the read nor the
// read goes on to its end (a compressed one would be inflated to its end).
TEST(MapMessage, PeerListIsRefusedWhereItOutgrowsTheBound) {
  std::string text = R"({"Peers":[)";
  for (int i = 0; i < 1'000'000; ++i) text += "{},";
  text += "{}]}";
  size_t farthest = 0;
  pemvo::test_support::PieceSource source(text, 4096, &farthest);
  MapResponse response;
  const base::Status read = base::json::parse(
      source, [&](base::json::Reader& r) { return read_value(r, response); }, map_reader_options());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "lists too large for the size of the text at line 1 column 4192");
  EXPECT_LT(farthest, 64u * 1024);
}

// Frames made by the zstd command-line tool. From standard input it keeps the
// window that --long asks for; given a file it shrinks the window to the
// content size (a single-segment frame).
class ZstdTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::have_program("zstd")) GTEST_SKIP() << "zstd is not installed";
  }

  // Runs a shell line inside the temporary folder.
  void sh(const std::string& line) {
    auto out = test_support::run_command({"sh", "-c", "cd '" + dir_.path().string() + "' && " + line});
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->exit_code, 0) << line << ": " << out->err;
  }
  std::string window_of(const std::string& name) {
    auto out = test_support::run_command({"zstd", "-lv", (dir_ / name).string()});
    EXPECT_TRUE(out.ok());
    auto at = out->out.find("Window Size: ");
    if (at == std::string::npos) return "";
    return out->out.substr(at, out->out.find('\n', at) - at);
  }
  Bytes read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir dir_;
};

TEST_F(ZstdTool, WindowLimitAndTrailingBytes) {
  sh("printf '{\"KeepAlive\":true}' > ka.json && zstd -q --long=28 -c < ka.json > l28.zst && "
     "zstd -q --long=20 -c < ka.json > l20.zst");
  EXPECT_EQ(window_of("l28.zst"), "Window Size: 256 MiB (268435456 B)");
  EXPECT_EQ(window_of("l20.zst"), "Window Size: 1.000 MiB (1048576 B)");

  auto refused = decode_map_message(frame(read("l28.zst")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Frame requires too much memory for decoding");

  auto decoded = decode_map_message(frame(read("l20.zst")));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->value().response, keep_alive());

  Bytes with_junk = read("l20.zst");
  for (char c : std::string("junk")) with_junk.push_back(static_cast<uint8_t>(c));
  auto junk = decode_map_message(frame(with_junk));
  ASSERT_TRUE(junk.ok()) << junk.error().message();
  EXPECT_EQ(junk->value().consumed, 4 + with_junk.size());
  EXPECT_EQ(junk->value().response, keep_alive());

  Bytes corrupt = read("l20.zst");
  corrupt[corrupt.size() / 2] ^= 0xFF;
  auto broken = decode_map_message(frame(corrupt));
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().message().empty());
}

TEST_F(ZstdTool, SingleSegmentFrameOverTheWindowLimit) {
  // 129 MiB of zeros (a sparse file), compressed from the file.
  sh("truncate -s 135266304 zeros && zstd -q -1 --long=28 -c zeros > zeros.zst && rm zeros");
  EXPECT_EQ(window_of("zeros.zst"), "Window Size: 129 MiB (135266304 B)");
  Bytes z = read("zeros.zst");
  ASSERT_GT(z.size(), 4u);
  EXPECT_NE(z[4] & 0x20, 0) << "not a single-segment frame";
  auto refused = decode_map_message(frame(z));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Frame requires too much memory for decoding");
}

TEST_F(ZstdTool, OutputOverTheMapBound) {
  // 256 MiB + 1 byte of white space in a frame with a small window.
  sh("head -c 268435457 /dev/zero | tr '\\0' ' ' | zstd -q -1 -c > spaces.zst");
  auto refused = decode_map_message(frame(read("spaces.zst")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "map 訊息過大：268435457 bytes");
}

// A process status field ("VmRSS", "VmHWM") in KiB.
uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// A list of empty records near the size cap (67 million records of several
// hundred bytes each from 256 MiB of text) is refused once the records
// outgrow their text: no list reserved at the counted size, no heap growth.
TEST_F(ZstdTool, EmptyRecordsNearTheSizeCapAreRefusedEarly) {
  sh("{ printf '{\"Peers\":['; yes '{},' | head -c 268000000; printf '{}]}'; } | zstd -q -1 -c > "
     "empty.zst");
  const Bytes message = frame(read("empty.zst"));
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const uint64_t before = status_kib("VmRSS");
  auto refused = decode_map_message(message);
  const uint64_t grown = status_kib("VmHWM") - before;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "lists too large for the size of the text at line 1410 column 0");
  EXPECT_LE(grown, 16u * 1024) << "KiB";
}

}  // namespace
}  // namespace pemvo::control
