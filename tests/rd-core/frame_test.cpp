// The pure frame codec: header encoding and decode_frame on a buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rd_core/frame.h"
#include "test_support/hex_text.h"

namespace pemvo::rd_core {
namespace {

using test_support::spaced_hex;

TEST(FrameHeader, ShortestHeaderForEachLength) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "04"},
      {63, "FC"},
      {64, "01 01"},
      {16383, "FD FF"},
      {16384, "02 00 01"},
      {4194303, "FE FF FF"},
      {4194304, "03 00 00 01"},
      {67108864, "03 00 00 10"},
      {1073741823, "FF FF FF FF"},
  };
  for (auto [len, bytes] : cases) {
    auto h = encode_frame_header(len);
    ASSERT_TRUE(h.ok()) << len;
    EXPECT_EQ(spaced_hex(h->span()), bytes) << len;
  }
  auto big = encode_frame_header(1073741824);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "frame too large");
  EXPECT_EQ(big.error().code(), make_error_code(FrameErrc::kFrameTooLarge));
}

// Feeds `input` to a buffer and decodes frames until none is left; returns
// "payload|payload|..." or the error, plus what stayed buffered.
std::string decode_all(const std::vector<uint8_t>& input, size_t* left = nullptr) {
  FrameBuffer buf;
  buf.append(input);
  std::string out;
  for (;;) {
    auto r = decode_frame(buf);
    if (!r.ok()) {
      out += "error: " + r.error().message();
      break;
    }
    if (!*r) break;
    out += "[" + spaced_hex(**r) + "]";
  }
  if (left) *left = buf.size();
  return out;
}

TEST(DecodeFrame, Table) {
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    const char* frames;
    size_t left;
  };
  const Case cases[] = {
      {"empty buffer", {}, "", 0},
      {"1-byte header", {0x14, 1, 2, 3, 4, 5}, "[01 02 03 04 05]", 0},
      {"longer header than needed", {0x17, 0, 0, 0, 1, 2, 3, 4, 5}, "[01 02 03 04 05]", 0},
      {"empty payload", {0x00}, "[]", 0},
      {"two empty payloads", {0x00, 0x00}, "[][]", 0},
      {"first byte of a 3-byte header", {0x02}, "", 1},
      {"header of a 64 MiB frame", {0x03, 0, 0, 0x10}, "", 4},
      {"header above 64 MiB", {0x07, 0, 0, 0x10}, "error: packet too big", 4},
      {"largest encodable header", {0xFF, 0xFF, 0xFF, 0xFF}, "error: packet too big", 4},
      {"frame then part of the next", {0x04, 9, 0x08, 1}, "[09]", 2},
  };
  for (const Case& c : cases) {
    size_t left = 0;
    EXPECT_EQ(decode_all(c.input, &left), c.frames) << c.what;
    EXPECT_EQ(left, c.left) << c.what;
  }
}

// The buffer follows the bytes that came, not the length announced: 64 MiB
// announced with a few bytes sent stays small, and a frame that really
// comes grows the room step by step.
TEST(DecodeFrame, RoomFollowsTheBytesReceivedNotTheAnnouncedLength) {
  FrameBuffer buf;
  buf.append(std::vector<uint8_t>{0x03, 0, 0, 0x10});  // 64 MiB announced
  auto r = decode_frame(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_LT(buf.capacity(), 256u * 1024);

  size_t received = 4;
  while (received < 16u * 1024 * 1024) {
    buf.append(std::vector<uint8_t>(buf.spare(), 0));
    received = buf.size();
    ASSERT_TRUE(decode_frame(buf).ok());
    EXPECT_LE(buf.capacity(), std::max<size_t>(3 * received, 256u * 1024)) << received;
  }
}

TEST(EncodeFrame, HeaderThenPayload) {
  std::vector<uint8_t> payload(64, 0xAB);
  auto f = encode_frame(payload);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->size(), 66u);
  EXPECT_EQ((*f)[0], 0x01);
  EXPECT_EQ((*f)[1], 0x01);
  EXPECT_EQ(decode_all(*f), "[" + spaced_hex(payload) + "]");
}

}  // namespace
}  // namespace pemvo::rd_core
