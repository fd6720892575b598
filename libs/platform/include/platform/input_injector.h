// Injecting keyboard and mouse input into the local desktop, one step at a
// time, and the two session actions (lock, Ctrl+Alt+Del).
//
// Keys arrive either as PC set-1 scan codes (low byte; 0xE0 in the high byte
// marks an extended key) or as Windows virtual-key codes; the backend maps
// them to its own key codes. Failures of single steps are not reported: a
// key the keyboard map does not have is skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pemvo::platform {

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  // Places the pointer at desktop coordinates.
  virtual void move_to(int32_t x, int32_t y) = 0;
  // Button index 0 left, 1 right, 2 middle, 3 back, 4 forward.
  virtual void button(int index, bool down) = 0;
  // Amounts in 1/120 notches; vertical > 0 away from the user, horizontal > 0 to the right.
  virtual void wheel(int32_t vertical, int32_t horizontal) = 0;
  virtual void scan_code(uint32_t code, bool down) = 0;
  virtual void virtual_key(uint16_t vk, bool down) = 0;
  // Types each character of the UTF-8 text (down, then up).
  virtual void text(std::string_view utf8) = 0;
  // Brings Caps Lock (vk 20) or Num Lock (vk 144) to the wanted state.
  virtual void sync_lock(uint16_t vk, bool on) = 0;
  // Current toggle state of Caps Lock (20) or Num Lock (144).
  virtual bool lock_on(uint16_t vk) = 0;
  // Ctrl+Alt+Del: only when the process allows it (see below), else nothing.
  virtual void secure_attention() = 0;
  // Locks the screen through the desktop's locker, or logs that there is none.
  virtual void lock_workstation() = 0;
};

// The X server of `display` (empty: $DISPLAY) through the XTEST extension.
base::Result<std::unique_ptr<InputBackend>> open_x11_input(const std::string& display);

// Whether Ctrl+Alt+Del may be raised: set once by the remote-desktop
// service's worker before it starts the host. Off in a host started from the
// command line.
void allow_secure_attention(bool allowed);
bool secure_attention_allowed();

// The X key code a scan code maps to on an evdev keyboard map (0 when none).
uint32_t scan_code_to_x_keycode(uint32_t code);
// The X keysym a Windows virtual key maps to (0 when none).
uint32_t virtual_key_to_keysym(uint16_t vk);

}  // namespace pemvo::platform
