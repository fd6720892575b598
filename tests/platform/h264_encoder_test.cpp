/*
 * Checks the H.264 encoder from two sides: small hand-written byte strings test the NAL unit scan,
 * and a synthetic picture sequence is encoded and then read back by ffprobe and ffmpeg.
 * encode_sequence keeps every source picture beside its packet, so index n means the same picture
 * in the packets, the decoded output and the source. That pairing rests on the encoder returning
 * exactly one packet per picture, which is checked before anything is indexed. The decoder test is
 * skipped when the ffmpeg programs are not installed.
 */
#include "platform/h264_encoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "test_support/process.h"
#include "test_support/video.h"

namespace pemvo::platform {
namespace {

using test_support::TempDir;

// The expected type is the low five bits of the byte after a 00 00 01 start code: 0x67 & 0x1F = 7,
// 0x65 & 0x1F = 5. A four-byte start code is found through its last three bytes, and a start code
// with nothing after it yields no unit.
TEST(NalUnits, TypesAndIdr) {
  struct Case {
    std::vector<uint8_t> data;
    std::vector<uint8_t> types;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88}, {7, 8, 5}},
      {{0, 0, 0, 1, 0x41, 0x9a, 0, 0, 1, 0x01, 0x02}, {1, 1}},
      {{0x11, 0x22, 0, 0, 1}, {}},           // start code in the last three bytes
      {{0x11, 0, 0, 1, 0x65}, {5}},
      {{0, 0, 1}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nal_unit_types(c.data), c.types);
    // Type 5 is an IDR slice, so the expected answer is derived from the type list and needs no
    // column of its own.
    EXPECT_EQ(contains_idr(c.data),
              std::find(c.types.begin(), c.types.end(), 5) != c.types.end());
  }
}

TEST(H264Encoder, RefusesWrongNv12Size) {
  auto enc = h264_open(320, 240, 30, 2000);
  ASSERT_TRUE(enc.ok()) << enc.error().report();
  // NV12 takes one and a half bytes per pixel: 320 × 240 × 3 / 2 = 115,200. One byte less must
  // already be refused.
  std::vector<uint8_t> bad(320 * 240 * 3 / 2 - 1);
  auto r = (*enc)->encode(bad, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "NV12 大小不對");
  EXPECT_FALSE(h264_open(0, 0, 30, 2000).ok());
}

// Both vectors are in picture order, and packets[n] belongs to source[n].
struct Stream {
  std::vector<EncodedPacket> packets;
  std::vector<test_support::YuvPicture> source;
};

// Encodes pictures 0 to frames - 1 and asks for a key frame at each index listed in keys.
Stream encode_sequence(uint32_t w, uint32_t h, uint32_t frames, std::vector<uint32_t> keys) {
  Stream s;
  auto enc = h264_open(w, h, 30, 4000);
  EXPECT_TRUE(enc.ok());
  // EXPECT does not leave the function, so this check guards the dereference below. The caller
  // sees an empty stream and stops at its size check.
  if (!enc.ok()) return s;
  for (uint32_t n = 0; n < frames; ++n) {
    auto pic = test_support::synthetic_desktop(w, h, n);
    const bool key = std::find(keys.begin(), keys.end(), n) != keys.end();
    auto packets = (*enc)->encode(pic.nv12(), key);
    EXPECT_TRUE(packets.ok());
    // No picture is skipped: one in, one packet out.
    EXPECT_EQ(packets->size(), 1u) << "picture " << n;
    for (auto& p : *packets) s.packets.push_back(std::move(p));
    s.source.push_back(std::move(pic));
  }
  return s;
}

// Packets are joined with nothing between them; the start codes inside the data are what separates
// the units for the decoder.
void write(const std::filesystem::path& path, const std::vector<EncodedPacket>& packets) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : packets) {
    out.write(reinterpret_cast<const char*>(p.data.data()), std::streamsize(p.data.size()));
  }
}

TEST(H264Encoder, RealDecoderReadsTheStream) {
  if (!test_support::have_program("ffmpeg") || !test_support::have_program("ffprobe")) {
    GTEST_SKIP() << "ffmpeg not installed";
  }
  const uint32_t w = 640, h = 360, frames = 40;
  Stream s = encode_sequence(w, h, frames, {0, 25});
  ASSERT_EQ(s.packets.size(), frames);

  // Our own times: whole milliseconds of n × 333,333 × 100 ns.
  for (uint32_t n = 0; n < frames; ++n) {
    // The integer division cuts off the fraction: picture 25 gives 8,333,325 / 10,000 = 833.
    EXPECT_EQ(s.packets[n].pts, int64_t{n} * 333'333 / 10'000) << n;
    EXPECT_FALSE(s.packets[n].av1);
    EXPECT_EQ(s.packets[n].key, n == 0 || n == 25) << n;
  }
  EXPECT_EQ(s.packets[4].pts, 133);
  for (uint32_t n : {0u, 25u}) {
    // Types 7 and 8 are the sequence and picture parameter sets, which a decoder needs before it
    // can read the type 5 slice.
    auto types = nal_unit_types(s.packets[n].data);
    // Parameter sets travel with every key frame.
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());
  }

  TempDir dir;
  const auto file = dir / "stream.h264";
  write(file, s.packets);
  // Prints one line per decoded frame, with the key flag first, which is what the prefix test on
  // "1," relies on.
  auto probe = test_support::run_command(
      {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame,width,height",
       "-of", "csv=p=0", file.string()});
  ASSERT_TRUE(probe.ok());
  ASSERT_EQ(probe->exit_code, 0) << probe->err;
  std::vector<std::string> lines;
  std::istringstream in(probe->out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), frames);
  size_t keys = 0;
  for (const auto& l : lines) {
    EXPECT_TRUE(l.find("640,360") != std::string::npos) << l;
    if (l.rfind("1,", 0) == 0) ++keys;
  }
  // Exactly the two requested key frames, 0 and 25, so the encoder adds none of its own in
  // between.
  EXPECT_EQ(keys, 2u);

  auto decoded = test_support::ffmpeg_decode_i420(file, w, h);
  ASSERT_TRUE(decoded.ok()) << decoded.error().report();
  ASSERT_EQ(decoded->size(), frames);
  for (uint32_t n = 0; n < frames; ++n) {
    // PSNR against the source picture at the same index, so a decoded picture that is wrong or out
    // of order shows up as well as poor quality.
    EXPECT_GT(test_support::psnr((*decoded)[n], s.source[n].i420()), 32.0) << "picture " << n;
  }

  // The forced key frame decodes without anything before it.
  const auto alone = dir / "key.h264";
  // Only packet 25 is written, so decoding works only if that packet carries its own parameter
  // sets and refers to no earlier picture.
  write(alone, {s.packets[25]});
  auto one = test_support::ffmpeg_decode_i420(alone, w, h);
  ASSERT_TRUE(one.ok()) << one.error().report();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_GT(test_support::psnr((*one)[0], s.source[25].i420()), 32.0);
}

}  // namespace
}  // namespace pemvo::platform
