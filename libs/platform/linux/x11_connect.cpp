/*
 * Opens an X connection, one caller at a time, and hands back either the connection with its
 * screen number or an error code.
 */
#include "platform/x11_connect.h"

#include <xcb/xcb.h>
#include "lazy_x11.h"

#include <mutex>

namespace pemvo::platform {

XConnectResult connect_x_display(const std::string& display) {
  static std::mutex one_at_a_time;
  XConnectResult out;
  std::lock_guard lock(one_at_a_time);
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &out.screen_number);
  if (c == nullptr) {
    out.error = XCB_CONN_ERROR;
    return out;
  }
  if (const int err = xcb_connection_has_error(c); err != 0) {
    // A connection object in the error state still has to be released.
    xcb_disconnect(c);
    out.error = err;
    return out;
  }
  out.connection = c;
  return out;
}

}  // namespace pemvo::platform
