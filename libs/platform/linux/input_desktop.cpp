// On X11 the input desktop is the display named by $DISPLAY: one keyboard
// and pointer per display, no secure or logon desktops inside it. A thread
// "follows" a display by recording its name; the record is per thread, as
// the callers expect, and nothing is shared.
#include <cstdlib>
#include <string>

#include "platform/input_desktop.h"

namespace pemvo::platform {
namespace {

struct ThreadDesktop {
  bool set = false;
  std::string name;
};

}  // namespace

bool switch_to_input_desktop() {
  thread_local ThreadDesktop record;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  if (record.set && record.name == display) return false;
  record.set = true;
  record.name = display;
  return true;
}

}  // namespace pemvo::platform
