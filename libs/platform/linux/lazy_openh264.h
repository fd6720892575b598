// The OpenH264 encoder library, opened on first use.
#pragma once

#include <wels/codec_api.h>

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

PEMVO_SHARED_LIBRARY(libopenh264, "libopenh264.so.7")

}  // namespace pemvo::platform::lazy

#define WelsCreateSVCEncoder PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopenh264, WelsCreateSVCEncoder)
#define WelsDestroySVCEncoder PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopenh264, WelsDestroySVCEncoder)
