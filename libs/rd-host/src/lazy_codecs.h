// The AV1 and Opus encoder libraries, opened on first use
// (platform/shared_library.h).
#pragma once

#include <opus/opus.h>
extern "C" {
#include <rav1e/rav1e.h>
}

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

// The names carry the major ABI number, so a library with another .so number is not picked up. The
// declarations still come from the rav1e and opus headers included above, which therefore have to
// match the ABI that these names select.
PEMVO_SHARED_LIBRARY(librav1e, "librav1e.so.0")
PEMVO_SHARED_LIBRARY(libopus, "libopus.so.0")

}  // namespace pemvo::platform::lazy

// From here on the plain C names are macros, so callers keep writing ordinary rav1e and opus
// calls. The defines must come after the library headers, or they would rewrite the declarations
// in them. The name inside its own replacement is not expanded again, so it still means the real
// function. The leading :: lets a macro work in whatever namespace it is used. A library function
// without a line here stays a direct reference that the linker must resolve, so add a line for
// each newly used one.
#define rav1e_config_default PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_config_default)
#define rav1e_config_parse PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_config_parse)
#define rav1e_config_set_pixel_format PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_config_set_pixel_format)
#define rav1e_config_set_sample_aspect_ratio PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_config_set_sample_aspect_ratio)
#define rav1e_config_set_time_base PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_config_set_time_base)
#define rav1e_config_unref PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_config_unref)
#define rav1e_context_new PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_context_new)
#define rav1e_context_unref PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_context_unref)
#define rav1e_frame_fill_plane PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_frame_fill_plane)
#define rav1e_frame_new PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_frame_new)
#define rav1e_frame_set_type PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_frame_set_type)
#define rav1e_frame_unref PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_frame_unref)
#define rav1e_packet_unref PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_packet_unref)
#define rav1e_receive_packet PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_receive_packet)
#define rav1e_send_frame PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_send_frame)
#define rav1e_status_to_str PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::librav1e, rav1e_status_to_str)
// The Opus calls go through libopus and the ones above through librav1e; pairing a function with
// the other handle would look it up in the wrong library.
#define opus_encode_float PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopus, opus_encode_float)
#define opus_encoder_create PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopus, opus_encoder_create)
#define opus_encoder_ctl PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopus, opus_encoder_ctl)
#define opus_encoder_destroy PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopus, opus_encoder_destroy)
#define opus_strerror PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libopus, opus_strerror)
