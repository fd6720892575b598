/*
 * Drives the AV1 encoder with synthetic desktop pictures and checks the packets it returns.
 * Pictures go in through encode, and those the encoder still holds are drawn out by calling
 * resubmit_last until output_lags turns false. The packets are then examined directly, by walking
 * their OBU headers, and through dav1d and ffmpeg, whose decoded pictures are compared with the
 * sources. Smaller tests cover the thread count, a refused configuration and the clock behind the
 * packet times.
 */
#include "rd_host/av1_encoder.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support/process.h"
#include "test_support/video.h"

namespace pemvo::rd_host {
namespace {

using platform::EncodedPacket;
using test_support::TempDir;

TEST(Av1Encoder, ThreadCount) {
  // Small counts pass unchanged, 16 is held to 8, and 0 gives 2 instead of no threads.
  EXPECT_EQ(av1_thread_count(4), 4u);
  EXPECT_EQ(av1_thread_count(16), 8u);
  EXPECT_EQ(av1_thread_count(0), 2u);
  EXPECT_EQ(av1_thread_count(1), 1u);
}

TEST(Av1Encoder, RejectedConfigurationIsAnError) {
  // A picture of 0 by 0 must come back as an error result; only the fixed start of its message is
  // compared.
  auto enc = Av1Encoder::open(0, 0, 2500);
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().message().rfind("AV1 編碼器設定不對：", 0), 0u) << enc.error().message();
}

// OBU types in one packet (each OBU carries its size field).
std::vector<int> obu_types(const std::vector<uint8_t>& d) {
  std::vector<int> types;
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t header = d[i];
    // The type sits in bits 3 to 6: header 0x0A gives type 1, a sequence header, and its bit 0x2
    // says that a size field follows.
    types.push_back((header >> 3) & 0xf);
    // Bit 0x4 announces one extension byte, which stands between the header and the size.
    size_t pos = i + 1 + ((header & 0x4) ? 1 : 0);
    if (!(header & 0x2)) break;  // no size field: the rest of the packet
    uint64_t size = 0;
    // The size is LEB128, seven bits per byte with the lowest first: 0xAC 0x02 gives 44 + (2 << 7)
    // = 300.
    for (int shift = 0; pos < d.size(); shift += 7) {
      const uint8_t b = d[pos++];
      size |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    // pos is now past the size field, so adding the payload length lands on the next header.
    i = pos + size;
  }
  return types;
}

TEST(Av1Encoder, RealDecoderReadsTheStreamAndKeyFramesStandAlone) {
  const uint32_t w = 320, h = 192, frames = 16;
  auto opened = Av1Encoder::open(w, h, 2500);
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  auto& enc = *opened;
  std::vector<EncodedPacket> packets;
  std::vector<test_support::YuvPicture> source;
  for (uint32_t n = 0; n < frames; ++n) {
    auto pic = test_support::synthetic_desktop(w, h, n);
    auto out = enc->encode(pic.y, pic.u, pic.v, n == 0 || n == 9);
    ASSERT_TRUE(out.ok()) << out.error().report();
    for (auto& p : *out) packets.push_back(std::move(p));
    source.push_back(std::move(pic));
  }
  // Pictures held back come out when the last one is submitted again.
  int resubmits = 0;
  // The limit of 50 makes an encoder that never catches up fail the check below instead of looping
  // for ever.
  while (enc->output_lags() && resubmits < 50) {
    auto out = enc->resubmit_last();
    ASSERT_TRUE(out.ok()) << out.error().report();
    for (auto& p : *out) packets.push_back(std::move(p));
    ++resubmits;
  }
  EXPECT_FALSE(enc->output_lags());
  // Resubmitting may add packets beyond the 16 pictures, so this is a lower bound.
  ASSERT_GE(packets.size(), frames);
  for (const auto& p : packets) {
    EXPECT_TRUE(p.av1);
    EXPECT_GE(p.pts, 0);
    EXPECT_LT(p.pts, 60'000);
  }
  // Both requested key frames are key packets, each with its sequence header.
  std::vector<size_t> key_index;
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].key) key_index.push_back(i);
  }
  ASSERT_EQ(key_index.size(), 2u);
  EXPECT_EQ(key_index[0], 0u);
  // Index 9 in the packet list matches picture 9 only if each earlier picture gave exactly one
  // packet, in order.
  EXPECT_EQ(key_index[1], 9u);
  for (size_t k : key_index) {
    auto types = obu_types(packets[k].data);
    EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end()) << "packet " << k;
  }

  // The checks above have already run; without these programs only the decoding part is skipped.
  if (!test_support::have_program("ffmpeg") || !test_support::have_program("dav1d")) {
    GTEST_SKIP() << "ffmpeg or dav1d not installed";
  }
  TempDir dir;
  std::vector<test_support::IvfFrame> ivf;
  for (const auto& p : packets) ivf.push_back({p.data, p.pts});
  const auto file = dir / "stream.ivf";
  ASSERT_TRUE(test_support::write_ivf(file, w, h, ivf).ok());
  auto dav1d = test_support::run_command(
      {"dav1d", "-q", "-i", file.string(), "-o", (dir / "dav1d.y4m").string()});
  ASSERT_TRUE(dav1d.ok());
  EXPECT_EQ(dav1d->exit_code, 0) << dav1d->err;
  auto decoded = test_support::ffmpeg_decode_i420(file, w, h);
  ASSERT_TRUE(decoded.ok()) << decoded.error().report();
  ASSERT_EQ(decoded->size(), packets.size());
  // Only the first 16 are compared, because later pictures are repeats of the last one and have no
  // entry in source.
  for (uint32_t n = 0; n < frames; ++n) {
    EXPECT_GT(test_support::psnr((*decoded)[n], source[n].i420()), 30.0) << "picture " << n;
  }

  const auto alone = dir / "key.ivf";
  // With no earlier packet in the file, picture 9 can be decoded only if its key packet refers to
  // nothing before it.
  ASSERT_TRUE(test_support::write_ivf(alone, w, h, {{packets[9].data, 0}}).ok());
  auto one = test_support::ffmpeg_decode_i420(alone, w, h);
  ASSERT_TRUE(one.ok()) << one.error().report();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_GT(test_support::psnr((*one)[0], source[9].i420()), 30.0);
}

TEST(Av1Encoder, PacketTimesCountFromCreation) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const uint32_t w = 64, h = 64;
  auto pic = test_support::synthetic_desktop(w, h, 0);
  // The 300 ms pause tells the two possible clocks apart: one started by the first encode would
  // give times near 0 and fail the delay_ms check.
  for (int delay_ms : {0, 300}) {
    // The encoder is created somewhere between these two readings, so the lower bound on a time
    // counts from after_open and the upper bound from before_open.
    const auto before_open = Clock::now();
    auto opened = Av1Encoder::open(w, h, 300);
    const auto after_open = Clock::now();
    ASSERT_TRUE(opened.ok());
    auto& e = **opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Every packet of one call carries the same time, taken during that call.
    auto check = [&](const std::vector<EncodedPacket>& out, Clock::time_point call_start) {
      const auto call_end = Clock::now();
      for (const auto& p : out) {
        EXPECT_EQ(p.pts, out.front().pts);
        EXPECT_GE(p.pts, ms(call_start - after_open));
        EXPECT_LE(p.pts, ms(call_end - before_open));
        EXPECT_GE(p.pts, delay_ms);
      }
    };
    auto start = Clock::now();
    auto out = e.encode(pic.y, pic.u, pic.v, true);
    ASSERT_TRUE(out.ok());
    check(*out, start);
    size_t packets = out->size();
    while (e.output_lags()) {
      // Taken anew for each call, as a packet drawn out later must carry the later time.
      start = Clock::now();
      auto more = e.resubmit_last();
      ASSERT_TRUE(more.ok());
      check(*more, start);
      packets += more->size();
    }
    // Without a packet the checks in the lambda would pass having compared nothing.
    EXPECT_GE(packets, 1u);
  }
}

}  // namespace
}  // namespace pemvo::rd_host
