#include "rd_host/color.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "rd_host/worker_pool.h"

namespace pemvo::rd_host {
namespace {

inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int cb(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
inline int cr(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }
inline uint8_t clamp8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

struct Channels {
  int r = 0, g = 0, b = 0;
};

// Byte offsets of red and blue inside a pixel; green is always byte 1 and
// the fourth byte is never read.
struct ByteOrder {
  int r, b;
  explicit ByteOrder(bool bgra) : r(bgra ? 2 : 0), b(bgra ? 0 : 2) {}
};

// The picture as seen on the output grid: pixel (x, y) is the source pixel
// (scale 1) or the rounded-down average of its scale × scale block, with
// coordinates clamped to the frame.
class Grid {
 public:
  Grid(const platform::CapturedFrame& f, uint32_t scale)
      : f_(f), s_(scale), o_(f.bgra), fw_(f.width), fh_(f.height) {}

  Channels at(uint64_t x, uint64_t y) const {
    Channels sum;
    for (uint64_t i = 0; i < s_; ++i) {
      for (uint64_t j = 0; j < s_; ++j) {
        const uint64_t sx = std::min(x * s_ + j, fw_ - 1);
        const uint64_t sy = std::min(y * s_ + i, fh_ - 1);
        const uint8_t* p = &f_.data[(sy * fw_ + sx) * 4];
        sum.r += p[o_.r];
        sum.g += p[1];
        sum.b += p[o_.b];
      }
    }
    const int n = static_cast<int>(s_ * s_);
    return {sum.r / n, sum.g / n, sum.b / n};
  }

 private:
  const platform::CapturedFrame& f_;
  uint64_t s_;
  ByteOrder o_;
  uint64_t fw_, fh_;
};

template <bool kBgra>
void row_pair_scalar(const uint8_t* src0, const uint8_t* src1, uint32_t x0, uint32_t w,
                     uint8_t* y0, uint8_t* y1, uint8_t* uv) {
  constexpr int R = kBgra ? 2 : 0;
  constexpr int B = kBgra ? 0 : 2;
  for (uint32_t x = x0; x < w; x += 2) {
    const uint8_t* a = src0 + x * 4;
    const uint8_t* b = src1 + x * 4;
    const int r00 = a[R], g00 = a[1], b00 = a[B];
    const int r01 = a[4 + R], g01 = a[5], b01 = a[4 + B];
    const int r10 = b[R], g10 = b[1], b10 = b[B];
    const int r11 = b[4 + R], g11 = b[5], b11 = b[4 + B];
    y0[x] = static_cast<uint8_t>(luma(r00, g00, b00));
    y0[x + 1] = static_cast<uint8_t>(luma(r01, g01, b01));
    y1[x] = static_cast<uint8_t>(luma(r10, g10, b10));
    y1[x + 1] = static_cast<uint8_t>(luma(r11, g11, b11));
    const int r = (r00 + r01 + r10 + r11) >> 2;
    const int g = (g00 + g01 + g10 + g11) >> 2;
    const int bl = (b00 + b01 + b10 + b11) >> 2;
    uv[x] = static_cast<uint8_t>(cb(r, g, bl));
    uv[x + 1] = static_cast<uint8_t>(cr(r, g, bl));
  }
}

#if defined(__SSE2__)
// The same integer arithmetic eight pixels at a time. Multiply-adds over
// 16-bit channels give exact 32-bit sums; the channel order only changes
// which coefficient meets which byte, so both orders share the code.
struct Coefficients {
  __m128i y, u, v;
  explicit Coefficients(bool bgra) {
    // Lanes per pixel: byte 0, byte 1 (green), byte 2, byte 3 (never used).
    if (bgra) {
      y = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
      u = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
      v = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
    } else {
      y = _mm_setr_epi16(66, 129, 25, 0, 66, 129, 25, 0);
      u = _mm_setr_epi16(-38, -74, 112, 0, -38, -74, 112, 0);
      v = _mm_setr_epi16(112, -94, -18, 0, 112, -94, -18, 0);
    }
  }
};

// Sums adjacent 32-bit lanes of two multiply-add results: [a0+a1, a2+a3, b0+b1, b2+b3].
inline __m128i pair_sums(__m128i a, __m128i b) {
  const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
  const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_add_epi32(even, odd);
}

// Luma of 4 pixels as 32-bit lanes.
inline __m128i luma4(__m128i px, const Coefficients& k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi8(px, zero), k.y);
  const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi8(px, zero), k.y);
  const __m128i sum = _mm_add_epi32(pair_sums(lo, hi), _mm_set1_epi32(128));
  return _mm_add_epi32(_mm_srai_epi32(sum, 8), _mm_set1_epi32(16));
}

inline void luma8(const uint8_t* src, uint8_t* dst, const Coefficients& k) {
  const __m128i a = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)), k);
  const __m128i b = luma4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16)), k);
  const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), bytes);
}

// U, V of two 2×2 blocks (4 columns of two rows) as [U0, V0, U1, V1].
inline __m128i chroma2(const uint8_t* a, const uint8_t* b, const Coefficients& k) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i rb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  // Column sums of the two rows, per 16-bit channel: pixels 0,1 and 2,3.
  const __m128i s01 = _mm_add_epi16(_mm_unpacklo_epi8(ra, zero), _mm_unpacklo_epi8(rb, zero));
  const __m128i s23 = _mm_add_epi16(_mm_unpackhi_epi8(ra, zero), _mm_unpackhi_epi8(rb, zero));
  // Add the two columns of each block: block 0 in the low half, block 1 in the high.
  const __m128i b0 = _mm_add_epi16(s01, _mm_unpackhi_epi64(s01, s01));
  const __m128i b1 = _mm_add_epi16(s23, _mm_unpackhi_epi64(s23, s23));
  const __m128i avg = _mm_srli_epi16(_mm_unpacklo_epi64(b0, b1), 2);
  const __m128i u = _mm_madd_epi16(avg, k.u);
  const __m128i v = _mm_madd_epi16(avg, k.v);
  __m128i uv = pair_sums(u, v);  // [U0, U1, V0, V1]
  uv = _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(uv, _mm_set1_epi32(128)), 8),
                     _mm_set1_epi32(128));
  return _mm_shuffle_epi32(uv, _MM_SHUFFLE(3, 1, 2, 0));
}

#if defined(__x86_64__)
// The SSE2 steps on two 128-bit lanes at once: 16 pixels of luma and
// 8 chroma pairs per round. Every step stays inside its lane, so only the
// final packing needs the lanes put back in order.
#define PEMVO_AVX2 __attribute__((target("avx2")))

PEMVO_AVX2 inline __m256i pair_sums256(__m256i a, __m256i b) {
  const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
  const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_add_epi32(even, odd);
}

// Per lane: luma of that lane's 4 pixels.
PEMVO_AVX2 inline __m256i luma8x(__m256i px, __m256i ky) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), ky);
  const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), ky);
  const __m256i sum = _mm256_add_epi32(pair_sums256(lo, hi), _mm256_set1_epi32(128));
  return _mm256_add_epi32(_mm256_srai_epi32(sum, 8), _mm256_set1_epi32(16));
}

// 16 int32 lanes laid out as [a: p0-3 | p4-7], [b: p8-11 | p12-15] → 16 bytes in order.
PEMVO_AVX2 inline __m128i pack16(__m256i a, __m256i b) {
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

PEMVO_AVX2 inline void luma16(const uint8_t* src, uint8_t* dst, __m256i ky) {
  const __m256i a = luma8x(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)), ky);
  const __m256i b = luma8x(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32)), ky);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), pack16(a, b));
}

// Per lane: [U, V, U, V] of that lane's two 2×2 blocks.
PEMVO_AVX2 inline __m256i chroma4x(const uint8_t* a, const uint8_t* b, __m256i ku, __m256i kv) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ra = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i rb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i s01 = _mm256_add_epi16(_mm256_unpacklo_epi8(ra, zero), _mm256_unpacklo_epi8(rb, zero));
  const __m256i s23 = _mm256_add_epi16(_mm256_unpackhi_epi8(ra, zero), _mm256_unpackhi_epi8(rb, zero));
  const __m256i b0 = _mm256_add_epi16(s01, _mm256_unpackhi_epi64(s01, s01));
  const __m256i b1 = _mm256_add_epi16(s23, _mm256_unpackhi_epi64(s23, s23));
  const __m256i avg = _mm256_srli_epi16(_mm256_unpacklo_epi64(b0, b1), 2);
  __m256i uv = pair_sums256(_mm256_madd_epi16(avg, ku), _mm256_madd_epi16(avg, kv));
  uv = _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(uv, _mm256_set1_epi32(128)), 8),
                        _mm256_set1_epi32(128));
  return _mm256_shuffle_epi32(uv, _MM_SHUFFLE(3, 1, 2, 0));
}

PEMVO_AVX2 uint32_t row_pair_avx2(const uint8_t* src0, const uint8_t* src1, uint32_t w,
                                  const Coefficients& k, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
  const __m256i ky = _mm256_broadcastsi128_si256(k.y);
  const __m256i ku = _mm256_broadcastsi128_si256(k.u);
  const __m256i kv = _mm256_broadcastsi128_si256(k.v);
  uint32_t x = 0;
  for (; x + 16 <= w; x += 16) {
    luma16(src0 + x * 4, y0 + x, ky);
    luma16(src1 + x * 4, y1 + x, ky);
    const __m256i c0 = chroma4x(src0 + x * 4, src1 + x * 4, ku, kv);
    const __m256i c1 = chroma4x(src0 + x * 4 + 32, src1 + x * 4 + 32, ku, kv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), pack16(c0, c1));
  }
  return x;
}

// Asked of the processor itself when first needed: __builtin_cpu_supports
// would link in a constructor that probes the processor at every start of
// the program, whatever the command.
bool have_avx2() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    // The system must save the AVX registers (XCR0 bits 1 and 2).
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6) != 6) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & bit_AVX2) != 0;
  }();
  return yes;
}
#endif

void row_pair(const uint8_t* src0, const uint8_t* src1, uint32_t w, bool bgra, uint8_t* y0,
              uint8_t* y1, uint8_t* uv) {
  const Coefficients k(bgra);
  uint32_t x = 0;
#if defined(__x86_64__)
  if (have_avx2()) x = row_pair_avx2(src0, src1, w, k, y0, y1, uv);
#endif
  for (; x + 8 <= w; x += 8) {
    luma8(src0 + x * 4, y0 + x, k);
    luma8(src1 + x * 4, y1 + x, k);
    const __m128i c0 = chroma2(src0 + x * 4, src1 + x * 4, k);
    const __m128i c1 = chroma2(src0 + x * 4 + 16, src1 + x * 4 + 16, k);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(c0, c1), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(uv + x), bytes);
  }
  if (bgra) {
    row_pair_scalar<true>(src0, src1, x, w, y0, y1, uv);
  } else {
    row_pair_scalar<false>(src0, src1, x, w, y0, y1, uv);
  }
}
#else
void row_pair(const uint8_t* src0, const uint8_t* src1, uint32_t w, bool bgra, uint8_t* y0,
              uint8_t* y1, uint8_t* uv) {
  if (bgra) {
    row_pair_scalar<true>(src0, src1, 0, w, y0, y1, uv);
  } else {
    row_pair_scalar<false>(src0, src1, 0, w, y0, y1, uv);
  }
}
#endif

}  // namespace

I420 to_i420(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w, uint32_t h) {
  I420 out;
  const size_t cw = w / 2, ch = h / 2;
  out.y.assign(static_cast<size_t>(w) * h, 0);
  out.u.assign(cw * ch, 0);
  out.v.assign(cw * ch, 0);
  if (w == 0 || h == 0 || frame.width == 0 || frame.height == 0 ||
      frame.data.size() < frame.width * frame.height * 4) {
    return out;
  }
  if (scale == 0) scale = 1;
  const Grid grid(frame, scale);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Channels c = grid.at(x, y);
      out.y[static_cast<size_t>(y) * w + x] = clamp8(luma(c.r, c.g, c.b));
    }
  }
  for (size_t cy = 0; cy < ch; ++cy) {
    for (size_t cx = 0; cx < cw; ++cx) {
      Channels sum;
      for (int k = 0; k < 4; ++k) {
        const Channels c = grid.at(2 * cx + (k & 1), 2 * cy + (k >> 1));
        sum.r += c.r;
        sum.g += c.g;
        sum.b += c.b;
      }
      const int r = sum.r / 4, g = sum.g / 4, b = sum.b / 4;
      out.u[cy * cw + cx] = clamp8(cb(r, g, b));
      out.v[cy * cw + cx] = clamp8(cr(r, g, b));
    }
  }
  return out;
}

void nv12_row_pair(const platform::CapturedFrame& frame, size_t a, uint32_t w,
                   std::span<uint8_t> y_rows, std::span<uint8_t> uv_row) {
  const size_t stride = frame.width * 4;
  const uint8_t* src0 = frame.data.data() + 2 * a * stride;
  const uint8_t* src1 = src0 + stride;
  uint8_t* y0 = y_rows.data();
  uint8_t* y1 = y0 + w;
  row_pair(src0, src1, w, frame.bgra, y0, y1, uv_row.data());
}

namespace {

// Row pairs [first, end) of a scale-1 picture into `out` (already w × h × 3 / 2).
void nv12_pairs(const platform::CapturedFrame& frame, uint32_t w, uint32_t h, size_t first,
                size_t end, WorkerPool* pool, std::vector<uint8_t>& out) {
  const size_t luma_size = static_cast<size_t>(w) * h;
  std::span<uint8_t> ys(out.data(), luma_size);
  std::span<uint8_t> uvs(out.data() + luma_size, out.size() - luma_size);
  auto pair = [&](size_t a) {
    nv12_row_pair(frame, a, w, ys.subspan(a * 2 * w, 2 * static_cast<size_t>(w)),
                  uvs.subspan(a * w, w));
  };
  const size_t pairs = end - first;
  // A band of a few dozen rows (a changed window) takes less time than
  // waking the helpers, which a second stream's encoder also wants.
  constexpr size_t kPoolPairs = 64;
  if (pool != nullptr && pool->size() > 1 && pairs >= kPoolPairs) {
    // A few runs of row pairs per worker keeps the hand-out cheap.
    const size_t chunk = std::max<size_t>(1, pairs / (pool->size() * 4));
    pool->run((pairs + chunk - 1) / chunk, [&](size_t c) {
      for (size_t a = first + c * chunk; a < std::min(end, first + (c + 1) * chunk); ++a) pair(a);
    });
  } else {
    for (size_t a = first; a < end; ++a) pair(a);
  }
}

bool whole_rows_fit(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w, uint32_t h) {
  return scale == 1 && frame.width >= w && frame.height >= h &&
         frame.data.size() >= frame.width * frame.height * 4;
}

}  // namespace

void to_nv12_into(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w, uint32_t h,
                  WorkerPool* pool, std::vector<uint8_t>& out) {
  const size_t luma_size = static_cast<size_t>(w) * h;
  out.resize(luma_size * 3 / 2);
  if (whole_rows_fit(frame, scale, w, h)) {
    // Every byte is written below (w and h are even), so no clearing first.
    nv12_pairs(frame, w, h, 0, h / 2, pool, out);
    return;
  }
  I420 planes = to_i420(frame, scale, w, h);
  std::fill(out.begin(), out.end(), 0);
  std::copy(planes.y.begin(), planes.y.end(), out.begin());
  const size_t n = std::min(planes.u.size(), planes.v.size());
  for (size_t i = 0; i < n; ++i) {
    out[luma_size + 2 * i] = planes.u[i];
    out[luma_size + 2 * i + 1] = planes.v[i];
  }
}

void update_nv12_into(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w,
                      uint32_t h, platform::RowSpan rows, WorkerPool* pool,
                      std::vector<uint8_t>& out) {
  if (!whole_rows_fit(frame, scale, w, h) || out.size() != static_cast<size_t>(w) * h * 3 / 2) {
    to_nv12_into(frame, scale, w, h, pool, out);
    return;
  }
  const size_t first = std::min<uint64_t>(rows.first, h) / 2;
  const size_t end = (std::min<uint64_t>(rows.end, h) + 1) / 2;
  if (end > first) nv12_pairs(frame, w, h, first, end, pool, out);
}

std::vector<uint8_t> to_nv12(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w,
                             uint32_t h, WorkerPool* pool) {
  std::vector<uint8_t> out;
  to_nv12_into(frame, scale, w, h, pool, out);
  return out;
}

}  // namespace pemvo::rd_host
