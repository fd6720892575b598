#include "base/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <system_error>

namespace pemvo::base {

namespace {

Error decoder_error(size_t code) { return Error(ZSTD_getErrorName(code)); }

using Decoder = std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)>;

Result<Decoder> make_decoder(const ZstdLimits& limits) {
  Decoder ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return Error("zstd decoder could not be created");
  const int window_log = limits.window_limit == 0 ? 0 : std::bit_width(limits.window_limit) - 1;
  if (size_t rc = ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, window_log);
      ZSTD_isError(rc)) {
    return decoder_error(rc);
  }
  return ctx;
}

Error output_too_large() {
  return Error(kZstdOutputTooLarge, std::make_error_code(std::errc::value_too_large));
}

}  // namespace

Result<std::vector<uint8_t>> zstd_decompress_capped(std::span<const uint8_t> frame,
                                                    const ZstdLimits& limits) {
  size_t produced = 0;
  return zstd_decompress_capped(frame, limits, produced);
}

Result<std::vector<uint8_t>> zstd_decompress_capped(std::span<const uint8_t> frame,
                                                    const ZstdLimits& limits, size_t& produced) {
  produced = 0;
  auto made = make_decoder(limits);
  if (!made.ok()) return std::move(made).error();
  Decoder& ctx = *made;
  std::vector<uint8_t> out;
  // One byte past the limit tells "too large" apart from "exactly the limit".
  const size_t cap = limits.max_output + 1;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t chunk = std::min<size_t>(cap, 64 * 1024);
  // A frame that states its size is decoded into one buffer of that size
  // (the decoder holds the frame to it) rather than a growing one, as long
  // as the size is within the cap and plausible for the input: a few bytes
  // claiming the whole cap only get room as their output arrives.
  constexpr unsigned long long kPlausibleRatio = 1024;
  const unsigned long long stated = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR &&
      stated <= limits.max_output && stated / kPlausibleRatio <= frame.size()) {
    chunk = static_cast<size_t>(stated) + 1;
    out.reserve(chunk);
  }
  for (;;) {
    const size_t old = out.size();
    out.resize(std::min(cap, old + chunk));
    ZSTD_outBuffer o{out.data() + old, out.size() - old, 0};
    const size_t ret = ZSTD_decompressStream(ctx.get(), &o, &in);
    out.resize(old + o.pos);
    produced = out.size();
    if (ZSTD_isError(ret)) return decoder_error(ret);
    if (out.size() > limits.max_output) return output_too_large();
    if (ret == 0) {
      // The frame is complete; what follows is not part of it.
      if (limits.refuse_trailing && in.pos != in.size) return Error(kZstdTrailing);
      return out;
    }
    if (in.pos == in.size && o.pos < o.size) return Error(kZstdCutShort);
    chunk = std::min<size_t>(chunk * 2, 4 << 20);
  }
}

Result<ZstdReader> ZstdReader::open(std::span<const uint8_t> frame, const ZstdLimits& limits) {
  auto made = make_decoder(limits);
  if (!made.ok()) return std::move(made).error();
  return ZstdReader(std::move(*made), frame, limits);
}

size_t ZstdReader::fail(Error error) {
  done_ = true;
  status_ = std::move(error);
  return 0;
}

size_t ZstdReader::read(std::span<uint8_t> out) {
  // One byte past the limit tells "too large" apart from "exactly the limit".
  const size_t cap = limits_.max_output + 1;
  while (!done_ && !out.empty()) {
    ZSTD_inBuffer in{frame_.data(), frame_.size(), in_pos_};
    ZSTD_outBuffer o{out.data(), std::min(out.size(), cap - produced_), 0};
    const size_t ret = ZSTD_decompressStream(ctx_.get(), &o, &in);
    in_pos_ = in.pos;
    produced_ += o.pos;
    if (ZSTD_isError(ret)) return fail(decoder_error(ret));
    if (produced_ > limits_.max_output) return fail(output_too_large());
    // The output of this step is good even when the frame ends badly here.
    if (ret == 0) {
      // The frame is complete; what follows is not part of it.
      if (limits_.refuse_trailing && in.pos != in.size) status_ = Error(kZstdTrailing);
      done_ = true;
    } else if (in.pos == in.size && o.pos < o.size) {
      status_ = Error(kZstdCutShort);
      done_ = true;
    }
    if (o.pos > 0 || done_) return o.pos;
  }
  return 0;
}

Status ZstdReader::finish() {
  if (done_) return status_;
  std::vector<uint8_t> scrap(std::min(limits_.max_output + 1, ZSTD_DStreamOutSize()));
  while (!done_) read(scrap);
  return status_;
}

Status zstd_decompress_pieces(std::span<const uint8_t> frame, const ZstdLimits& limits,
                              size_t& produced,
                              const std::function<void(std::span<const uint8_t>)>& take) {
  produced = 0;
  auto reader = ZstdReader::open(frame, limits);
  if (!reader.ok()) return std::move(reader).error();
  std::vector<uint8_t> piece(std::min(limits.max_output + 1, ZSTD_DStreamOutSize()));
  while (!reader->done()) {
    const size_t n = reader->read(piece);
    produced = reader->produced();
    if (n > 0) take(std::span<const uint8_t>(piece.data(), n));
  }
  return reader->status();
}

}  // namespace pemvo::base
