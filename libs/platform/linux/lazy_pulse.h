// The PulseAudio client libraries, opened on first use.
#pragma once

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

// The simple API ships in a shared object of its own, so the pa_simple_ names below go through
// libpulse_simple and the others through libpulse.
PEMVO_SHARED_LIBRARY(libpulse, "libpulse.so.0")
PEMVO_SHARED_LIBRARY(libpulse_simple, "libpulse-simple.so.0")

}  // namespace pemvo::platform::lazy

// From here on the plain name is a macro, so the pulse headers have to be included before this
// point. Connecting only starts here; it completes while the main loop runs.
#define pa_context_connect PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_connect)
#define pa_context_disconnect PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_disconnect)
#define pa_context_errno PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_errno)
// The answer arrives in a callback during pa_mainloop_iterate, and the returned operation is given
// back with pa_operation_unref.
#define pa_context_get_server_info PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_get_server_info)
#define pa_context_get_sink_info_by_name PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_get_sink_info_by_name)
#define pa_context_get_state PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_get_state)
#define pa_context_new PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_new)
#define pa_context_unref PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_context_unref)
#define pa_mainloop_free PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_mainloop_free)
// The returned table belongs to the main loop, so it is not freed and must not outlive it.
#define pa_mainloop_get_api PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_mainloop_get_api)
#define pa_mainloop_iterate PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_mainloop_iterate)
#define pa_mainloop_new PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_mainloop_new)
#define pa_operation_unref PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_operation_unref)
#define pa_strerror PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_strerror)
// At 48 kHz, 16-bit stereo, 10000 microseconds come to 1920 bytes.
#define pa_usec_to_bytes PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse, pa_usec_to_bytes)
#define pa_simple_free PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse_simple, pa_simple_free)
#define pa_simple_new PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse_simple, pa_simple_new)
#define pa_simple_read PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libpulse_simple, pa_simple_read)
