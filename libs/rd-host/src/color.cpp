#include "rd_host/color.h"

#include <algorithm>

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
struct Order {
  int r, b;
  explicit Order(bool bgra) : r(bgra ? 2 : 0), b(bgra ? 0 : 2) {}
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
  Order o_;
  uint64_t fw_, fh_;
};

template <bool kBgra>
void row_pair(const uint8_t* src0, const uint8_t* src1, uint32_t w, uint8_t* y0, uint8_t* y1,
              uint8_t* uv) {
  constexpr int R = kBgra ? 2 : 0;
  constexpr int B = kBgra ? 0 : 2;
  for (uint32_t x = 0; x < w; x += 2) {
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
  if (frame.bgra) {
    row_pair<true>(src0, src1, w, y0, y1, uv_row.data());
  } else {
    row_pair<false>(src0, src1, w, y0, y1, uv_row.data());
  }
}

std::vector<uint8_t> to_nv12(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w,
                             uint32_t h, WorkerPool* pool) {
  const size_t luma_size = static_cast<size_t>(w) * h;
  if (scale == 1 && frame.width >= w && frame.height >= h &&
      frame.data.size() >= frame.width * frame.height * 4) {
    std::vector<uint8_t> out(luma_size * 3 / 2, 0);
    std::span<uint8_t> ys(out.data(), luma_size);
    std::span<uint8_t> uvs(out.data() + luma_size, out.size() - luma_size);
    const size_t pairs = h / 2;
    auto item = [&](size_t a) {
      nv12_row_pair(frame, a, w, ys.subspan(a * 2 * w, 2 * static_cast<size_t>(w)),
                    uvs.subspan(a * w, w));
    };
    if (pool != nullptr) {
      pool->run(pairs, item);
    } else {
      for (size_t a = 0; a < pairs; ++a) item(a);
    }
    return out;
  }
  I420 planes = to_i420(frame, scale, w, h);
  std::vector<uint8_t> out(luma_size * 3 / 2, 0);
  std::copy(planes.y.begin(), planes.y.end(), out.begin());
  const size_t n = std::min(planes.u.size(), planes.v.size());
  for (size_t i = 0; i < n; ++i) {
    out[luma_size + 2 * i] = planes.u[i];
    out[luma_size + 2 * i + 1] = planes.v[i];
  }
  return out;
}

}  // namespace pemvo::rd_host
