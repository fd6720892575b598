// The session's devices on this host: local files, X11 input and clipboard,
// and the sound server's loopback.
#pragma once

#include <memory>
#include <string>

#include "rd_host/session.h"

namespace pemvo::rd_host {

// `display` empty: $DISPLAY; `sound_server` empty: the user's default server.
std::shared_ptr<SessionDevices> local_session_devices(std::string display = "", std::string sound_server = "");

}  // namespace pemvo::rd_host
