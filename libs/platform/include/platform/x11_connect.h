// The one way this process opens an X client connection.
//
// xcb_connect reads the X authority through libXau, which keeps the file
// name in a static buffer: two threads connecting at once (capture and
// clipboard of one session, say) can read each other's data, and one of them
// fails. Every connect therefore goes through here, one at a time.
#pragma once

#include <string>

struct xcb_connection_t;

namespace pemvo::platform {

struct XConnectResult {
  // Owned by the caller (xcb_disconnect); null when the connect failed.
  xcb_connection_t* connection = nullptr;
  int screen_number = 0;  // the display name's screen
  int error = 0;          // xcb's connection error when `connection` is null
};

// Connects to `display` ("" or absent: $DISPLAY).
XConnectResult connect_x_display(const std::string& display);

}  // namespace pemvo::platform
