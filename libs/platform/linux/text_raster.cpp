#include "text_raster.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include "lazy_fonts.h"

#include <algorithm>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define PEMVO_TEXT_RASTER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEMVO_TEXT_RASTER_ASAN 1
#endif
#endif
#ifdef PEMVO_TEXT_RASTER_ASAN
// fontconfig loses a few hundred bytes once per process while it parses its
// configuration files on first use; there is nothing of ours to free. Its
// code keeps no frame pointers, so the sanitizer's quick stack walk stops
// inside the library: only the library's name is there to match.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace pemvo::platform {

namespace {
// More fonts than this add nothing a dialog's text needs; each one open
// costs memory for the box's lifetime.
constexpr int kMaxFaces = 6;
}  // namespace

// One FreeType library per raster: FreeType objects are not shared between
// threads, and each box draws on its own thread.
struct TextRaster::Fonts {
  FT_Library library = nullptr;
  std::vector<FT_Face> faces;
  ~Fonts() {
    for (FT_Face f : faces) FT_Done_Face(f);
    if (library) FT_Done_FreeType(library);
  }
};

TextRaster::TextRaster(std::unique_ptr<Fonts> fonts) : fonts_(std::move(fonts)) {}
TextRaster::~TextRaster() = default;

std::unique_ptr<TextRaster> TextRaster::open(std::u32string_view text, int pixel_size) {
  auto fonts = std::make_unique<Fonts>();
  if (FT_Init_FreeType(&fonts->library) != 0) {
    fonts->library = nullptr;
    return nullptr;
  }
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* chars = FcCharSetCreate();
  if (!pattern || !chars) {
    if (pattern) FcPatternDestroy(pattern);
    if (chars) FcCharSetDestroy(chars);
    return nullptr;
  }
  for (char32_t c : text) {
    if (c > U' ') FcCharSetAddChar(chars, static_cast<FcChar32>(c));
  }
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-tw"));
  FcPatternAddDouble(pattern, FC_PIXEL_SIZE, pixel_size);
  FcPatternAddCharSet(pattern, FC_CHARSET, chars);
  FcCharSetDestroy(chars);
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  // Trimmed: only fonts that add characters the ones before lack.
  FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  FcPatternDestroy(pattern);
  if (!set) return nullptr;
  for (int i = 0; i < set->nfont && static_cast<int>(fonts->faces.size()) < kMaxFaces; ++i) {
    FcChar8* file = nullptr;
    int index = 0;
    FcBool scalable = FcFalse;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
    if (FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    if (FcPatternGetBool(set->fonts[i], FC_SCALABLE, 0, &scalable) == FcResultMatch && !scalable) continue;
    FT_Face face = nullptr;
    if (FT_New_Face(fonts->library, reinterpret_cast<const char*>(file), index, &face) != 0) continue;
    if (!FT_IS_SCALABLE(face) || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
      FT_Done_Face(face);
      continue;
    }
    fonts->faces.push_back(face);
  }
  FcFontSetDestroy(set);
  if (fonts->faces.empty()) return nullptr;
  return std::unique_ptr<TextRaster>(new TextRaster(std::move(fonts)));
}

void TextRaster::draw_line(std::u32string_view line, int x, int baseline, std::span<uint8_t> cover, int width,
                           int height) const {
  if (width <= 0 || height <= 0 || cover.size() < static_cast<size_t>(width) * static_cast<size_t>(height)) return;
  long pen = x;
  for (char32_t c : line) {
    FT_Face face = fonts_->faces.front();
    FT_UInt glyph = 0;
    for (FT_Face f : fonts_->faces) {
      if (FT_UInt g = FT_Get_Char_Index(f, static_cast<FT_ULong>(c)); g != 0) {
        face = f;
        glyph = g;
        break;
      }
    }
    if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER | FT_LOAD_NO_BITMAP) != 0) continue;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& bm = slot->bitmap;
    const long left = pen + slot->bitmap_left;
    const long top = static_cast<long>(baseline) - slot->bitmap_top;
    for (unsigned row = 0; row < bm.rows; ++row) {
      const long y = top + static_cast<long>(row);
      if (y < 0 || y >= height) continue;
      const unsigned char* src = bm.buffer + static_cast<long>(row) * bm.pitch;
      for (unsigned col = 0; col < bm.width; ++col) {
        const long px = left + static_cast<long>(col);
        if (px < 0 || px >= width) continue;
        uint8_t ink = 0;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          ink = src[col];
        } else if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
          ink = (src[col / 8] & (0x80 >> (col % 8))) ? 255 : 0;
        }
        uint8_t& dst = cover[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(px)];
        dst = std::max(dst, ink);
      }
    }
    pen += slot->advance.x >> 6;
  }
}

}  // namespace pemvo::platform
