// Colour conversion of captured pictures to the planar YUV 4:2:0 layouts the
// encoders take (I420 for AV1, NV12 for H.264), with the integer BT.601
// limited-range formulas and an optional 2×2 box-filter halving.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/screen_capture.h"

namespace pemvo::rd_host {

class WorkerPool;

struct I420 {
  std::vector<uint8_t> y, u, v;
};

// The picture at encoded size w × h (even), halving with box averages when
// scale is 2. w ≤ width / scale and h ≤ height / scale.
I420 to_i420(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w, uint32_t h);

// NV12 of w × h × 3 / 2 bytes. At scale 1 the row pairs are converted on
// `pool` (inline when null); otherwise it is to_i420 interleaved.
std::vector<uint8_t> to_nv12(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w,
                             uint32_t h, WorkerPool* pool);

// The same into `out` (resized to w × h × 3 / 2), so a stream can reuse
// one buffer instead of faulting in a fresh one for every picture.
void to_nv12_into(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w, uint32_t h,
                  WorkerPool* pool, std::vector<uint8_t>& out);

// `out` holds the NV12 of the picture before `frame` (same size); only the
// row pairs touching `rows` are converted again. Falls back to to_nv12_into
// when `out` has another size or the scale is not 1.
void update_nv12_into(const platform::CapturedFrame& frame, uint32_t scale, uint32_t w,
                      uint32_t h, platform::RowSpan rows, WorkerPool* pool,
                      std::vector<uint8_t>& out);

// One item of the parallel path: source rows 2a and 2a + 1 into two luma
// rows (`y_rows`, 2 × w bytes) and one interleaved chroma row (`uv_row`, w bytes).
void nv12_row_pair(const platform::CapturedFrame& frame, size_t a, uint32_t w,
                   std::span<uint8_t> y_rows, std::span<uint8_t> uv_row);

}  // namespace pemvo::rd_host
