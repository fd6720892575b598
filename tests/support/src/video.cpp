/*
 * Draws test pictures, measures how close two pictures are, and passes encoded AV1 through files
 * to ffmpeg. A test can encode pictures from synthetic_desktop, wrap the packets with write_ivf,
 * decode them with ffmpeg_decode_i420 and compare the result with the I420 bytes of the source
 * through psnr.
 */
#include "test_support/video.h"

#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "test_support/process.h"

namespace pemvo::test_support {

using base::Error;
using base::Result;

std::vector<uint8_t> YuvPicture::nv12() const {
  std::vector<uint8_t> out = y;
  // NV12 is the Y plane followed by U and V bytes in turn, so both chroma planes must be equally
  // long.
  for (size_t i = 0; i < u.size(); ++i) {
    out.push_back(u[i]);
    out.push_back(v[i]);
  }
  return out;
}

std::vector<uint8_t> YuvPicture::i420() const {
  std::vector<uint8_t> out = y;
  out.insert(out.end(), u.begin(), u.end());
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The result depends only on the arguments, so a picture can be made again for comparison. Sizes
// are taken as even, since each chroma sample covers 2x2 pixels.
YuvPicture synthetic_desktop(uint32_t w, uint32_t h, uint32_t n) {
  YuvPicture p;
  p.width = w;
  p.height = h;
  p.y.assign(size_t{w} * h, 225);
  p.u.assign(size_t{w / 2} * (h / 2), 128);
  p.v.assign(p.u.size(), 128);
  auto rect = [&](uint32_t x0, uint32_t y0, uint32_t rw, uint32_t rh, uint8_t yy, uint8_t uu,
                  uint8_t vv, bool stripes) {
    // The rectangle is clipped at the right and bottom edges of the picture.
    for (uint32_t yy0 = y0; yy0 < std::min(h, y0 + rh); ++yy0) {
      for (uint32_t xx = x0; xx < std::min(w, x0 + rw); ++xx) {
        uint8_t value = yy;
        // Stripes lie in rows 3 to 5 of every 12. In row 3, x = 0 gives 3 / 5 = 0 and keeps the
        // background, while x = 1 gives 10 / 5 = 2 and turns dark.
        if (stripes && (yy0 / 3) % 4 == 1 && ((xx * 7 + yy0) / 5) % 3 != 0) value = 40;
        p.y[size_t{yy0} * w + xx] = value;
        p.u[size_t{yy0 / 2} * (w / 2) + xx / 2] = uu;
        p.v[size_t{yy0 / 2} * (w / 2) + xx / 2] = vv;
      }
    }
  };
  rect(w / 10, h / 8, w / 2, h / 2, 235, 128, 128, true);
  rect(w / 2, h / 3, w / 3, h / 2, 180, 150, 100, true);
  rect(0, h - h / 16, w, h / 16, 60, 140, 120, false);
  // At 1280x720, picture 10 has the box at x = 60, y = 144 + 20 = 164. x wraps at 1280 - 160 =
  // 1120, so the 160 pixel wide box stays inside the picture.
  rect((n * 6) % (w - w / 8), h / 5 + (n * 2) % (h / 3), w / 8, h / 8, 82, 90, 240, false);
  return p;
}

double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Inputs that cannot be compared score 0, so a check for a minimum quality fails on them.
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Equal inputs would divide by zero, so they score a fixed 100. For scale, a difference of 1 in
  // every byte gives about 48.1 dB.
  if (se == 0) return 100;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

namespace {
// Writes the lowest `bytes` bytes of v, least significant first: 32 in two bytes is 0x20 0x00.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

Result<void> write_ivf(const std::filesystem::path& path, uint32_t w, uint32_t h,
                       const std::vector<IvfFrame>& frames) {
  // The file header is 32 bytes long, the length stated in its third field. Each frame then adds
  // 12 bytes of size and time before its data, so 100 bytes of data take up 112.
  std::vector<uint8_t> out{'D', 'K', 'I', 'F'};
  put_le(out, 0, 2);
  put_le(out, 32, 2);
  out.insert(out.end(), {'A', 'V', '0', '1'});
  put_le(out, w, 2);
  put_le(out, h, 2);
  put_le(out, 1000, 4);  // time base 1/1000: packet times are milliseconds
  put_le(out, 1, 4);
  put_le(out, frames.size(), 4);
  put_le(out, 0, 4);
  for (const auto& f : frames) {
    put_le(out, f.data.size(), 4);
    put_le(out, static_cast<uint64_t>(f.pts), 8);
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Also catches a file that could not be opened, as writing to it sets the error state.
  if (!file) return Error(fmt::format("cannot write {}", path.string()));
  return {};
}

Result<std::vector<std::vector<uint8_t>>> ffmpeg_decode_i420(const std::filesystem::path& path,
                                                             uint32_t w, uint32_t h) {
  const auto raw = path.string() + ".yuv";
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the frame rate, so
  // the output can be matched to the input by index.
  PEMVO_TRY(auto r, run_command({"ffmpeg", "-v", "error", "-y", "-i", path.string(), "-fps_mode", "passthrough", "-f",
                                 "rawvideo", "-pix_fmt", "yuv420p", raw}));
  if (r.exit_code != 0) return Error(fmt::format("ffmpeg failed: {}", r.err));
  std::ifstream in(raw, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A full-size Y plane plus two quarter-size chroma planes: 64x48 gives 4608 bytes. Neither size
  // may be 0, as this is a divisor below. Empty output passes the check and gives an empty list.
  const size_t frame = size_t{w} * h * 3 / 2;
  if (all.size() % frame != 0) {
    return Error(fmt::format("decoded {} bytes, not a whole number of {}x{} pictures", all.size(),
                             w, h));
  }
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off < all.size(); off += frame) {
    out.emplace_back(all.begin() + static_cast<ptrdiff_t>(off),
                     all.begin() + static_cast<ptrdiff_t>(off + frame));
  }
  return out;
}

}  // namespace pemvo::test_support
