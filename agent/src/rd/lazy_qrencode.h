// libqrencode, opened on first use (platform/shared_library.h).
#pragma once

#include <qrencode.h>

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

PEMVO_SHARED_LIBRARY(libqrencode, "libqrencode.so.4")

}  // namespace pemvo::platform::lazy

// These macros must follow the include of qrencode.h, or they would rewrite that header's own
// declarations of the same names.
#define QRcode_encodeData PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libqrencode, QRcode_encodeData)
#define QRcode_free PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libqrencode, QRcode_free)
