// Text drawn on the client with fontconfig and FreeType. A bare X server's
// core fonts hold no CJK glyphs, so the approval box's Chinese would show as
// empty boxes; the system's own fonts cover whatever the text needs.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace pemvo::platform {

class TextRaster {
 public:
  // The fonts fontconfig ranks for `text` (sans-serif, Traditional Chinese)
  // at `pixel_size`; null when it finds no usable scalable font.
  static std::unique_ptr<TextRaster> open(std::u32string_view text, int pixel_size);
  ~TextRaster();
  TextRaster(const TextRaster&) = delete;
  TextRaster& operator=(const TextRaster&) = delete;

  // Draws one line into `cover` (width × height coverage, row by row; 0 no
  // ink, 255 full ink), the pen starting at (x, baseline). Each character
  // comes from the first font that has it; one no font has shows the first
  // font's missing-glyph box. Ink outside the area is clipped.
  void draw_line(std::u32string_view line, int x, int baseline, std::span<uint8_t> cover, int width,
                 int height) const;

 private:
  struct Fonts;
  explicit TextRaster(std::unique_ptr<Fonts> fonts);
  std::unique_ptr<Fonts> fonts_;
};

}  // namespace pemvo::platform
