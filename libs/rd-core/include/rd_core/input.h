// Mouse and keyboard events: what the controller builds from its page's
// commands, and the input steps the host injects for each event it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemvo::rd_core {

// Non-character key numbers that have a meaning beyond the virtual-key table.
namespace control_key {
inline constexpr int32_t kAlt = 1;
inline constexpr int32_t kCapsLock = 3;
inline constexpr int32_t kControl = 4;
inline constexpr int32_t kDelete = 5;
inline constexpr int32_t kReturn = 27;
inline constexpr int32_t kShift = 29;
inline constexpr int32_t kMeta = 23;
inline constexpr int32_t kPause = 46;
inline constexpr int32_t kNumLock = 63;
inline constexpr int32_t kCtrlAltDel = 100;
inline constexpr int32_t kLockScreen = 101;
}  // namespace control_key

// Windows virtual-key code of a key number; nothing for unmapped numbers and
// for the two actions (Ctrl+Alt+Del, lock screen).
std::optional<uint16_t> control_key_to_virtual_key(int32_t key);

struct MouseEventValues {
  int32_t mask = 0;
  int32_t x = 0;
  int32_t y = 0;
  std::vector<int32_t> modifiers;
};

// Which member of the key event's oneof is set.
enum class KeyMember { None, ControlKey, Chr, Unicode, Seq, Win2WinHotkey };

struct KeyEventValues {
  bool down = false;
  bool press = false;
  KeyMember member = KeyMember::None;
  int32_t control_key = 0;  // member ControlKey
  uint32_t chr = 0;         // member Chr
  uint32_t unicode = 0;     // member Unicode
  std::string seq;          // member Seq
  uint32_t win2win_hotkey = 0;
  std::vector<int32_t> modifiers;
  int32_t mode = 0;
};

// ---- controller side: page commands to events ----

MouseEventValues build_mouse_event(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl,
                                   bool shift, bool meta);

// Key position code of a Windows scan code on a host platform other than
// Windows; the controller session owns that table.
using ForeignKeyTable = std::function<std::optional<uint32_t>(std::string_view platform,
                                                              uint32_t scan_code)>;

// `key` command. `platform` is what the host reported at login.
std::optional<KeyEventValues> build_key_event(bool down, uint32_t scan_code, bool caps, bool num,
                                              std::string_view platform,
                                              const ForeignKeyTable& foreign = {});
KeyEventValues build_ctrl_alt_del(std::string_view platform);
KeyEventValues build_lock_screen();
// 1 to 8 characters (Unicode scalar values), else nothing.
std::optional<KeyEventValues> build_char_event(std::string_view text);
// 1 to 1,048,576 bytes, else nothing. Sent as a keystroke (`press` true) so
// the host types it.
std::optional<KeyEventValues> build_type_text(std::string_view text);
// The text, then Return; nothing for an empty or over-long text.
std::vector<KeyEventValues> build_os_password(std::string_view text);

// ---- host side: events to input steps ----

struct InputStep {
  enum class Kind {
    MoveTo,        // x, y in the controller's coordinates
    Button,        // button 0..4 (left, right, middle, back, forward), down
    WheelVertical,  // amount
    WheelHorizontal,  // amount
    VirtualKey,    // code, down
    ScanCode,      // code (low byte scan code, 0xE0 high byte: extended), down
    SyncLock,      // code = virtual key of the lock (20 Caps, 144 Num), down = wanted state
    TypeText,      // text as UTF-16 code units, each injected down then up
    SecureAttention,
    LockWorkstation,
  };
  Kind kind = Kind::MoveTo;
  int32_t x = 0;
  int32_t y = 0;
  int button = 0;
  int32_t amount = 0;
  uint16_t code = 0;
  bool down = false;
  std::u16string text;

  bool operator==(const InputStep&) const = default;
};

std::vector<InputStep> mouse_steps(const MouseEventValues& event);
std::vector<InputStep> key_steps(const KeyEventValues& event);

// UTF-8 to UTF-16; nothing for invalid UTF-8.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

}  // namespace pemvo::rd_core
