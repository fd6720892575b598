// libsystemd, opened on first use.
#pragma once

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include "platform/shared_library.h"

namespace pemvo::platform::lazy {

PEMVO_SHARED_LIBRARY(libsystemd, "libsystemd.so.0")

}  // namespace pemvo::platform::lazy

// Returns 0 without sending when NOTIFY_SOCKET is unset, so running outside a service manager is
// no error.
#define sd_notify PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libsystemd, sd_notify)
#define sd_seat_get_active PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libsystemd, sd_seat_get_active)
// The display string handed out is allocated, and the caller frees it.
#define sd_session_get_display PEMVO_LAZY_FUNCTION(::pemvo::platform::lazy::libsystemd, sd_session_get_display)
