// Page command texts: read into a Command (or refused), then acted on by a
// logged-in session toward a host of a platform the last byte picks; every
// output event is written as the page would get it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rd_viewer/command.h"
#include "rd_viewer/viewer.h"

using namespace pemvo::rd_viewer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto command = deserialize_command(text);
  if (!command.ok()) return 0;
  static constexpr std::string_view kPlatforms[] = {"", "Windows", "Mac OS", "Android", "Linux"};
  ViewerSession s;
  s.state = ViewerState::LoggedIn;
  s.peer_platform = std::string(kPlatforms[size % 5]);
  for (const auto& o : on_command(s, *command)) {
    if (const Event* e = std::get_if<Event>(&o)) (void)serialize_event(*e);
  }
  return 0;
}
