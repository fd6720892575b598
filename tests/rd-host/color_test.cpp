/*
 * Checks how captured four-byte pixels become I420 and NV12 pictures. Frames are made in memory,
 * plain by solid or pseudo-random by noise, and go through to_i420; interleave then reshapes that
 * result into the reference that the NV12 functions must match byte for byte. That comparison
 * alone would miss an error common to both paths, so fixed values for known colours and a luma
 * formula recomputed in the test tie the reference to absolute numbers.
 */
#include "rd_host/color.h"

#include <gtest/gtest.h>

#include <random>

#include "rd_host/worker_pool.h"

namespace pemvo::rd_host {
namespace {

using platform::CapturedFrame;

// The byte order is chosen by swapping the first and third byte: red with bgra set is stored as 0,
// 0, 255, and as 255, 0, 0 without it. The fourth byte carries no colour and is a parameter so
// that tests can vary it.
CapturedFrame solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, bool bgra,
                    uint8_t fourth = 0) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.bgra = bgra;
  f.data.resize(size_t{w} * h * 4);
  for (size_t i = 0; i < f.data.size(); i += 4) {
    f.data[i] = bgra ? b : r;
    f.data[i + 1] = g;
    f.data[i + 2] = bgra ? r : b;
    f.data[i + 3] = fourth;
  }
  return f;
}

// std::mt19937 gives the same sequence for a given seed on any platform, so a failing picture can
// be reproduced. The cast keeps the low eight bits of each draw.
CapturedFrame noise(uint32_t w, uint32_t h, bool bgra, uint32_t seed) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.bgra = bgra;
  f.data.resize(size_t{w} * h * 4);
  std::mt19937 rng(seed);
  for (auto& b : f.data) b = static_cast<uint8_t>(rng());
  return f;
}

// NV12 is the whole luma plane followed by U and V bytes in turn, at half resolution both ways.
// The loop runs over u and indexes v alongside, so both planes must have the same length.
std::vector<uint8_t> interleave(const I420& p) {
  std::vector<uint8_t> out = p.y;
  for (size_t i = 0; i < p.u.size(); ++i) {
    out.push_back(p.u[i]);
    out.push_back(p.v[i]);
  }
  return out;
}

// The expected values follow from the integer BT.601 formula. For red, (66 * 255 + 128) >> 8 is
// 66, and adding 16 gives 82.
TEST(Color, KnownColoursInEitherByteOrder) {
  struct Case {
    uint8_t r, g, b;
    uint8_t y, u, v;
  } cases[] = {
      {255, 255, 255, 235, 128, 128},
      {0, 0, 0, 16, 128, 128},
      {255, 0, 0, 82, 90, 240},
  };
  for (const auto& c : cases) {
    for (bool bgra : {true, false}) {
      for (uint8_t fourth : {0, 255}) {
        SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b)
                                        << (bgra ? " BGRA" : " RGBA") << " fourth " << int(fourth));
        auto frame = solid(4, 4, c.r, c.g, c.b, bgra, fourth);
        for (uint32_t scale : {1u, 2u}) {
          // At scale 2 the 4x4 frame shrinks to 2x2, which leaves a single U and a single V
          // sample.
          const uint32_t w = 4 / scale, h = 4 / scale;
          I420 p = to_i420(frame, scale, w, h);
          EXPECT_EQ(p.y, std::vector<uint8_t>(w * h, c.y));
          EXPECT_EQ(p.u, std::vector<uint8_t>(w * h / 4, c.u));
          EXPECT_EQ(p.v, std::vector<uint8_t>(w * h / 4, c.v));
          auto nv12 = to_nv12(frame, scale, w, h, nullptr);
          EXPECT_EQ(nv12, interleave(p));
        }
      }
    }
  }
}

TEST(Color, ParallelNv12EqualsI420InterleavedAndIgnoresWhatIsCutOff) {
  WorkerPool pool(4);
  // Widths that end in every kind of tail of the wide, narrow and plain loops.
  struct Size {
    uint32_t fw, fh, w, h;
  } sizes[] = {{1365, 767, 1364, 766}, {41, 7, 40, 6}, {31, 5, 30, 4}, {3, 3, 2, 2}};
  for (const auto& sz : sizes) {
    for (bool bgra : {true, false}) {
      SCOPED_TRACE(testing::Message() << sz.fw << "x" << sz.fh << (bgra ? " BGRA" : " RGBA"));
      auto frame = noise(sz.fw, sz.fh, bgra, sz.fw + (bgra ? 1 : 2));
      auto expected = interleave(to_i420(frame, 1, sz.w, sz.h));
      EXPECT_EQ(to_nv12(frame, 1, sz.w, sz.h, &pool), expected);
      EXPECT_EQ(to_nv12(frame, 1, sz.w, sz.h, nullptr), expected);
      // Starts with a buffer of the wrong size and with foreign content, so the call has to resize
      // it and overwrite what was there.
      std::vector<uint8_t> reused(7, 0xee);
      to_nv12_into(frame, 1, sz.w, sz.h, &pool, reused);
      EXPECT_EQ(reused, expected);
      // Neither the last column nor the last row, nor any fourth byte, is read.
      for (uint64_t y = 0; y < sz.fh; ++y) {
        // XOR with a non-zero constant is certain to change the byte, which assigning a constant
        // is not. The corner pixel is hit by both loops and still ends up changed, since 0x5a ^
        // 0xa5 is 0xff.
        for (int k = 0; k < 4; ++k) frame.data[(y * sz.fw + sz.fw - 1) * 4 + k] ^= 0x5a;
      }
      for (uint64_t x = 0; x < sz.fw; ++x) {
        for (int k = 0; k < 4; ++k) frame.data[((sz.fh - 1) * sz.fw + x) * 4 + k] ^= 0xa5;
      }
      for (size_t i = 3; i < frame.data.size(); i += 4) frame.data[i] = 0x77;
      EXPECT_EQ(to_nv12(frame, 1, sz.w, sz.h, &pool), expected);
      EXPECT_EQ(interleave(to_i420(frame, 1, sz.w, sz.h)), expected);
    }
  }
}

// A picture whose rows in [first, end) changed: converting only those rows
// over the old picture's NV12 gives the new picture's NV12, whatever pair
// the band starts or ends in.
TEST(Color, UpdatingTheChangedRowsEqualsAWholeConversion) {
  WorkerPool pool(4);
  const uint32_t w = 64, h = 400;
  const auto before = noise(w, h, true, 7);
  // Short bands are converted inline, long ones on the pool.
  struct Band {
    // Rows are half open, so {3, 4} is row 3 alone. Row 3 shares its chroma samples with row 2, so
    // a correct update has to read the unchanged row as well. {300, 999} runs past the 400 rows
    // and is handed over unclamped.
    uint64_t first, end;
  } bands[] = {{0, 1}, {3, 4}, {5, 18}, {10, 12}, {399, 400}, {0, 400}, {101, 333}, {300, 999}};
  for (const auto& band : bands) {
    for (WorkerPool* p : {&pool, static_cast<WorkerPool*>(nullptr)}) {
      SCOPED_TRACE(testing::Message() << "rows " << band.first << ".." << band.end
                                      << (p ? " on the pool" : " inline"));
      auto after = before;
      const auto fresh = noise(w, h, true, 8);
      // The clamp protects the copy below from running past the end of the pixel data; the update
      // still gets the original end.
      const uint64_t end = std::min<uint64_t>(band.end, h);
      std::copy(fresh.data.begin() + band.first * w * 4, fresh.data.begin() + end * w * 4,
                after.data.begin() + band.first * w * 4);
      std::vector<uint8_t> nv12;
      // The update needs the old picture's NV12 at full size to work on. With an empty buffer the
      // whole frame would be converted and the band would not be tested.
      to_nv12_into(before, 1, w, h, p, nv12);
      update_nv12_into(after, 1, w, h, platform::RowSpan{band.first, band.end}, p, nv12);
      EXPECT_EQ(nv12, to_nv12(after, 1, w, h, nullptr));
    }
  }
  // A buffer of another size is converted whole.
  std::vector<uint8_t> small(10, 0);
  update_nv12_into(before, 1, w, h, platform::RowSpan{0, 2}, &pool, small);
  EXPECT_EQ(small, to_nv12(before, 1, w, h, nullptr));
}

// The 10x6 frame would halve to 5x3, but 4x2 is asked for, so the last two source rows are cut off
// as well as the last two columns.
TEST(Color, HalvingAveragesEachBlockBeforeConverting) {
  auto frame = noise(10, 6, true, 7);
  I420 p = to_i420(frame, 2, 4, 2);  // column 8-9 lie beyond the encoded width
  auto px = [&](int x, int y, int ch) { return int(frame.data[(y * 10 + x) * 4 + ch]); };
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      int avg[3];
      for (int ch = 0; ch < 3; ++ch) {
        // The sum is divided once, rounding down: 1, 2, 2 and 2 add up to 7 and give 1. Converting
        // first and averaging the luma afterwards could round differently.
        avg[ch] = (px(2 * x, 2 * y, ch) + px(2 * x + 1, 2 * y, ch) + px(2 * x, 2 * y + 1, ch) +
                   px(2 * x + 1, 2 * y + 1, ch)) / 4;
      }
      // The frame is BGRA, so channel 0 is blue and channel 2 is red.
      const int b = avg[0], g = avg[1], r = avg[2];
      EXPECT_EQ(p.y[y * 4 + x], ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16) << x << "," << y;
    }
  }
  EXPECT_EQ(to_nv12(frame, 2, 4, 2, nullptr), interleave(p));
}

}  // namespace
}  // namespace pemvo::rd_host
