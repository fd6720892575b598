// One zstd frame decoded in memory, with the limits that outside input needs:
// the largest window a frame may ask for, the most output it may produce, and
// whether bytes after the frame are refused or left unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"

struct ZSTD_DCtx_s;

namespace pemvo::base {

// 2^27 bytes: the window limit every peer of ours decodes with.
inline constexpr size_t kZstdWindowLimit = 134217728;

struct ZstdLimits {
  // Frames whose window (for a single-segment frame: its content size) is
  // larger are refused before any output. Rounded down to a power of two.
  size_t window_limit = kZstdWindowLimit;
  // Output beyond this many bytes is refused; decoding stops as soon as it
  // holds max_output + 1 bytes.
  size_t max_output = 0;
  // true: bytes after the frame fail the call; false: they are not read.
  bool refuse_trailing = true;
};

// Error texts: the decoder's own (ZSTD_getErrorName) for a malformed frame,
// a window too large and the like; kZstdCutShort, kZstdTrailing, and
// kZstdOutputTooLarge for the conditions this function checks itself. The
// output-cap error carries std::errc::value_too_large as its code, so callers
// can word it their own way.
inline constexpr const char* kZstdCutShort = "zstd frame cut short";
inline constexpr const char* kZstdTrailing = "bytes after the zstd frame";
inline constexpr const char* kZstdOutputTooLarge = "zstd output over its limit";

Result<std::vector<uint8_t>> zstd_decompress_capped(std::span<const uint8_t> frame,
                                                    const ZstdLimits& limits);
// Same, also telling how many bytes the decoder wrote before it finished or
// stopped (a failed frame may have produced output first): for callers that
// share one output budget among many frames.
Result<std::vector<uint8_t>> zstd_decompress_capped(std::span<const uint8_t> frame,
                                                    const ZstdLimits& limits, size_t& produced);

// The same decoding pulled by the caller: each read() decodes the next bytes
// into the caller's buffer, so the output need never be held whole. The
// memory is the decoder's, its window.
class ZstdReader {
 public:
  // Fails as make_decoder does (a decoder that cannot be made or set up).
  static Result<ZstdReader> open(std::span<const uint8_t> frame, const ZstdLimits& limits);

  // Decodes into `out` until some output is there: 0 only once the frame is
  // complete (status() ok) or decoding failed (status() the error). Bytes of
  // a step the decoder or the output cap refused are not handed out.
  size_t read(std::span<uint8_t> out);
  // Decodes what is left without keeping it, then tells how the frame ended.
  Status finish();

  bool done() const { return done_; }
  const Status& status() const { return status_; }
  // Bytes the decoder wrote, including those of a failing step.
  size_t produced() const { return produced_; }

 private:
  using Decoder = std::unique_ptr<::ZSTD_DCtx_s, size_t (*)(::ZSTD_DCtx_s*)>;
  ZstdReader(Decoder ctx, std::span<const uint8_t> frame, const ZstdLimits& limits)
      : ctx_(std::move(ctx)), frame_(frame), limits_(limits) {}
  size_t fail(Error error);

  Decoder ctx_;
  std::span<const uint8_t> frame_;
  size_t in_pos_ = 0;
  ZstdLimits limits_;
  size_t produced_ = 0;
  bool done_ = false;
  Status status_;
};

// The same decoding with the output never held whole: each decoded piece (at
// most the decoder's usual output block) is handed to `take` as it comes and
// is valid only during that call. The memory is the decoder's, its window
// and one piece. Limits, errors and `produced` as above; pieces handed out
// before an error stay handed out.
Status zstd_decompress_pieces(std::span<const uint8_t> frame, const ZstdLimits& limits,
                              size_t& produced,
                              const std::function<void(std::span<const uint8_t>)>& take);

}  // namespace pemvo::base
