/*
 * Finds an event's page name by using the variant's index in a fixed table, so both orders must
 * change together: Connected, index 3, gives "connected", and an alternative appended without a
 * name would read as empty.
 */
#include "rd_viewer/event.h"

#include <array>

namespace pemvo::rd_viewer {

std::string_view event_type(const Event& e) {
  // In the order of the variant's alternatives.
  static constexpr std::array<std::string_view, std::variant_size_v<Event>> kNames = {
      "file",          "audio_format", "audio",     "connected",   "waiting_accept",
      "need_password", "need2fa",      "login_error", "displays",  "switch_display",
      "delay",         "rtt",          "permission", "clipboard",  "chat",
      "block_input",   "msgbox",       "cursor_data", "cursor_id", "cursor_position",
      "follow_display", "closed"};
  return kNames[e.index()];
}

}  // namespace pemvo::rd_viewer
