// Fontconfig and FreeType, opened on first use.
#pragma once

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

// These names stand for the two libraries in the macros below. Each function must be paired with
// the library that exports it, since the compiler cannot notice a wrong pairing.
PEMVO_SHARED_LIBRARY(libfontconfig, "libfontconfig.so.1")
PEMVO_SHARED_LIBRARY(libfreetype, "libfreetype.so.6")

}  // namespace pemvo::platform::lazy

// From here on a plain call to one of these functions goes through the lazy lookup. The name
// inside its own macro is not expanded again, so it still means the real function. The library
// headers have to come before these lines, or their declarations would be rewritten too. A
// function used without a line here would refer to the library directly and need it at link time.
#define FcCharSetAddChar PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcCharSetAddChar)
#define FcCharSetCreate PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcCharSetCreate)
#define FcCharSetDestroy PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcCharSetDestroy)
#define FcConfigSubstitute PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcConfigSubstitute)
#define FcDefaultSubstitute PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcDefaultSubstitute)
#define FcFontSetDestroy PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcFontSetDestroy)
#define FcFontSort PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcFontSort)
#define FcPatternAddCharSet PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternAddCharSet)
#define FcPatternAddDouble PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternAddDouble)
#define FcPatternAddString PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternAddString)
#define FcPatternCreate PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternCreate)
#define FcPatternDestroy PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternDestroy)
#define FcPatternGetBool PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternGetBool)
#define FcPatternGetInteger PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternGetInteger)
#define FcPatternGetString PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfontconfig, FcPatternGetString)
// The FreeType functions start here and name libfreetype, so using Fontconfig alone does not
// involve this library's entry.
#define FT_Done_Face PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_Done_Face)
#define FT_Done_FreeType PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_Done_FreeType)
#define FT_Get_Char_Index PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_Get_Char_Index)
#define FT_Init_FreeType PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_Init_FreeType)
#define FT_Load_Glyph PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_Load_Glyph)
#define FT_New_Face PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_New_Face)
#define FT_Set_Pixel_Sizes PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libfreetype, FT_Set_Pixel_Sizes)
