// Input injection through the XTEST extension, with lock states from XKB.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include "lazy_x11.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "platform/input_injector.h"
#include "platform/x11_connect.h"


namespace pemvo::platform {

namespace {

// Off until allow_secure_attention() turns it on. X11Input::secure_attention() reads it at every
// call, so a change counts from the next call on; being atomic, it may be set from another thread.
std::atomic<bool> g_secure_attention_allowed{false};

// X keysyms used below.
constexpr uint32_t XK_Shift_L = 0xffe1, XK_Shift_R = 0xffe2, XK_Control_L = 0xffe3, XK_Control_R = 0xffe4;
constexpr uint32_t XK_Caps_Lock = 0xffe5, XK_Alt_L = 0xffe9, XK_Alt_R = 0xffea;
constexpr uint32_t XK_Super_L = 0xffeb, XK_Super_R = 0xffec, XK_Num_Lock = 0xff7f, XK_Delete = 0xffff;

}  // namespace

void allow_secure_attention(bool allowed) { g_secure_attention_allowed.store(allowed); }
bool secure_attention_allowed() { return g_secure_attention_allowed.load(); }

// Returns 0 when the code has no key here. Examples: 0x1E (the A key) gives 30 + 8 = 38, and
// 0xE01D gives 97 + 8 = 105.
uint32_t scan_code_to_x_keycode(uint32_t code) {
  const uint32_t scan = code & 0xFF;
  const bool extended = (code & 0xFF00) == 0xE000;
  // X servers with evdev key codes number keys as the Linux input layer + 8;
  // the Linux input layer numbers the basic set-1 block by its scan codes.
  if (!extended) {
    if (scan >= 0x01 && scan <= 0x58) return scan + 8;
    return 0;
  }
  uint32_t evdev = 0;
  switch (scan) {
    case 0x1C: evdev = 96; break;   // keypad Enter
    case 0x1D: evdev = 97; break;   // right Control
    case 0x35: evdev = 98; break;   // keypad /
    case 0x37: evdev = 99; break;   // Print Screen
    case 0x38: evdev = 100; break;  // right Alt
    case 0x47: evdev = 102; break;  // Home
    case 0x48: evdev = 103; break;  // Up
    case 0x49: evdev = 104; break;  // Page Up
    case 0x4B: evdev = 105; break;  // Left
    case 0x4D: evdev = 106; break;  // Right
    case 0x4F: evdev = 107; break;  // End
    case 0x50: evdev = 108; break;  // Down
    case 0x51: evdev = 109; break;  // Page Down
    case 0x52: evdev = 110; break;  // Insert
    case 0x53: evdev = 111; break;  // Delete
    case 0x5B: evdev = 125; break;  // left Windows
    case 0x5C: evdev = 126; break;  // right Windows
    case 0x5D: evdev = 127; break;  // Menu
    default: return 0;
  }
  return evdev + 8;
}

// Returns 0 for a key without a keysym. Letters map to lower case, the symbol a key carries
// without Shift, because Shift arrives as a key event of its own: 0x41 gives 0x61. The ranges are
// offsets into runs of keysyms, so 0x87 gives 0xffbe + 0x17 = 0xffd5.
uint32_t virtual_key_to_keysym(uint16_t vk) {
  if (vk >= '0' && vk <= '9') return vk;             // XK_0..XK_9
  if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';  // XK_a..XK_z
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + (vk - 0x60);  // KP_0..KP_9
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + (vk - 0x70);  // F1..F24
  switch (vk) {
    case 0x03: return 0xff69;  // Cancel
    case 0x08: return 0xff08;  // BackSpace
    case 0x09: return 0xff09;  // Tab
    case 0x0C: return 0xff0b;  // Clear
    case 0x0D: return 0xff0d;  // Return
    case 0x10: return XK_Shift_L;
    case 0x11: return XK_Control_L;
    case 0x12: return XK_Alt_L;
    case 0x13: return 0xff13;  // Pause
    case 0x14: return XK_Caps_Lock;
    case 0x15: return 0xff31;  // Hangul (Kana shares the code)
    case 0x17: return 0xff38;  // Hangul_Jeonja
    case 0x19: return 0xff34;  // Hangul_Hanja (Kanji shares the code)
    case 0x1B: return 0xff1b;  // Escape
    case 0x1C: return 0xff23;  // Henkan (Convert)
    case 0x20: return 0x20;    // space
    case 0x21: return 0xff55;  // Prior
    case 0x22: return 0xff56;  // Next
    case 0x23: return 0xff57;  // End
    case 0x24: return 0xff50;  // Home
    case 0x25: return 0xff51;  // Left
    case 0x26: return 0xff52;  // Up
    case 0x27: return 0xff53;  // Right
    case 0x28: return 0xff54;  // Down
    case 0x29: return 0xff60;  // Select
    case 0x2A: return 0xff61;  // Print
    case 0x2B: return 0xff62;  // Execute
    case 0x2C: return 0xff61;  // Snapshot is the Print key here
    case 0x2D: return 0xff63;  // Insert
    case 0x2E: return XK_Delete;
    case 0x2F: return 0xff6a;  // Help
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return 0xff67;  // Menu
    case 0x5F: return 0x1008ff2f;  // XF86Sleep
    case 0x6A: return 0xffaa;  // KP_Multiply
    case 0x6B: return 0xffab;  // KP_Add
    case 0x6C: return 0xffac;  // KP_Separator
    case 0x6D: return 0xffad;  // KP_Subtract
    case 0x6E: return 0xffae;  // KP_Decimal
    case 0x6F: return 0xffaf;  // KP_Divide
    case 0x90: return XK_Num_Lock;
    case 0x91: return 0xff14;  // Scroll_Lock
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    case 0xAD: return 0x1008ff12;  // XF86AudioMute
    case 0xAE: return 0x1008ff11;  // XF86AudioLowerVolume
    case 0xAF: return 0x1008ff13;  // XF86AudioRaiseVolume
    // The punctuation keys follow the US layout; these keysyms equal the character codes.
    case 0xBA: return ';';
    case 0xBB: return '=';
    case 0xBC: return ',';
    case 0xBD: return '-';
    case 0xBE: return '.';
    case 0xBF: return '/';
    case 0xC0: return '`';
    case 0xDB: return '[';
    case 0xDC: return '\\';
    case 0xDD: return ']';
    case 0xDE: return '\'';
    default: return 0;
  }
}

namespace {

// Printable Latin-1 characters are their own keysyms. Other characters, apart from the control
// characters handled here, get the Unicode form with bit 24 set: U+20AC gives 0x010020AC.
uint32_t keysym_of_char(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  if (cp == '\n' || cp == '\r') return 0xff0d;
  if (cp == '\t') return 0xff09;
  if (cp == 0x08) return 0xff08;
  return 0x01000000 | cp;
}

// Runs a program without waiting for it and without leaving a zombie: an
// intermediate child starts it and exits at once, so init adopts and reaps
// it. A close-on-exec pipe reports whether the program could be started.
bool spawn_detached(const std::vector<std::string>& argv) {
  // Built before the fork, since allocating memory in the child is not async-signal-safe. The
  // pointers borrow from `argv`, which outlives their use.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  const pid_t middle = ::fork();
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // The second fork makes the program a child of the short-lived process, not of ours, so only
    // that process has to be waited for.
    const pid_t program = ::fork();
    if (program == 0) {
      ::execvp(args[0], args.data());
      // Saved first, because write() may change errno.
      const int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(program < 0 ? 1 : 0);
  }
  ::close(report[1]);
  bool started = false;
  if (middle > 0) {
    int status = 0;
    // A short wait: the intermediate child exits right after its fork. A signal may interrupt the
    // call, hence the retry.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    // End of file can arrive only because our own write end is already closed; a successful exec
    // closes the last remaining copy.
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    // The pipe closes without data when the program was started.
    started = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
  }
  ::close(report[0]);
  return started;
}

// Tries each PATH entry in turn and skips empty ones: "/usr/bin::/bin" looks in /usr/bin and then
// in /bin.
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    // The last entry has no colon after it; substr() has already taken the whole remainder.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Owns the connection and turns each call into XTEST events on it. Key lookups use the keymap read
// in the constructor; characters without an unshifted key go through one spare key code, which the
// destructor clears again. fake() only queues an event, so every public method that injects input
// ends with a flush or a round trip.
class X11Input final : public InputBackend {
 public:
  X11Input(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) { load_keymap(); }
  ~X11Input() override {
    // Must come before the disconnect, as it still sends requests over the connection.
    restore_spare();
    xcb_aux_sync();  // the last releases reach the server before we go
    xcb_disconnect(c_);
  }

  void move_to(int32_t x, int32_t y) override {
    // With no source window and the root as destination, the position is absolute on the root
    // window. The protocol carries 16-bit coordinates.
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
    xcb_flush(c_);
  }

  void button(int index, bool down) override {
    // X numbers the middle button 2 and the right one 3, so indexes 1 and 2 swap. Buttons 4 to 7
    // are the wheel, which is why index 3 continues at 8.
    static constexpr uint8_t kXButton[5] = {1, 3, 2, 8, 9};
    if (index < 0 || index > 4) return;
    fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kXButton[index]);
    xcb_flush(c_);
  }

  void wheel(int32_t vertical, int32_t horizontal) override {
    // Notches of 120; a smaller non-zero amount still turns one notch.
    if (vertical != 0) clicks(vertical > 0 ? 4 : 5, vertical);
    // X has no wheel event of its own: 4 is up, 5 down, 6 left and 7 right. The sign picks the
    // button here, and clicks() uses only the size.
    if (horizontal != 0) clicks(horizontal > 0 ? 7 : 6, horizontal);
    xcb_flush(c_);
  }

  void scan_code(uint32_t code, bool down) override {
    const uint32_t keycode = scan_code_to_x_keycode(code);
    // The largest value the table gives is 127 + 8 = 135, so the cast below loses nothing.
    if (keycode == 0 || keycode > 255) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<uint8_t>(keycode));
    xcb_flush(c_);
  }

  void virtual_key(uint16_t vk, bool down) override {
    const uint32_t keysym = virtual_key_to_keysym(vk);
    if (keysym == 0) return;
    // Unlike scan_code(), this depends on the layout: the key is wherever the keymap holds the
    // symbol, and a symbol on no key is dropped.
    const uint8_t keycode = keycode_of(keysym);
    if (keycode == 0) return;
    fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode);
    xcb_flush(c_);
  }

  void text(std::string_view utf8) override {
    for (size_t i = 0; i < utf8.size();) {
      // Bytes that are not UTF-8 type nothing.
      const auto d = base::decode_utf8(utf8, i);
      // Stepping one byte past a bad one keeps the loop moving and lets it pick up again at the
      // next character: "a", 0xFF, "b" types "ab".
      i += d ? d->length : 1;
      if (!d) continue;
      const uint32_t cp = d->scalar;
      const uint32_t keysym = keysym_of_char(cp);
      // A key that gives the character without Shift is pressed as it is;
      // anything else is typed through a spare key code bound to it.
      uint8_t keycode = unshifted_keycode_of(keysym);
      if (keycode == 0) keycode = bind_spare(keysym);
      if (keycode == 0) continue;
      fake(XCB_KEY_PRESS, keycode);
      fake(XCB_KEY_RELEASE, keycode);
      // Waits until the server has handled this key, since the next character may bind the same
      // spare key code to another symbol.
      xcb_aux_sync();
    }
    xcb_flush(c_);
  }

  // Key 20 is Caps Lock; any other value is taken as Num Lock. Needs the XKB handshake made in
  // open_x11_input(). Without a reply the lock counts as off.
  bool lock_on(uint16_t vk) override {
    auto* reply = xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr);
    if (!reply) return false;
    const uint8_t locked = reply->lockedMods;
    free(reply);
    const uint8_t mask = vk == 20 ? uint8_t{XCB_MOD_MASK_LOCK} : num_lock_mask();
    return (locked & mask) != 0;
  }

  void sync_lock(uint16_t vk, bool on) override {
    // A lock key toggles, so it is pressed only when the state differs from the wanted one.
    if (lock_on(vk) == on) return;
    const uint8_t keycode = keycode_of(vk == 20 ? XK_Caps_Lock : XK_Num_Lock);
    if (keycode == 0) return;
    fake(XCB_KEY_PRESS, keycode);
    fake(XCB_KEY_RELEASE, keycode);
    // The round trip makes sure the server has handled the toggle before a later lock_on() asks
    // for the state.
    xcb_aux_sync();
  }

  void secure_attention() override {
    if (!secure_attention_allowed()) return;
    // All three keys are looked up before the first press, so a missing one cannot leave the
    // others held down.
    const uint8_t ctrl = keycode_of(XK_Control_L), alt = keycode_of(XK_Alt_L), del = keycode_of(XK_Delete);
    if (!ctrl || !alt || !del) return;
    fake(XCB_KEY_PRESS, ctrl);
    fake(XCB_KEY_PRESS, alt);
    fake(XCB_KEY_PRESS, del);
    fake(XCB_KEY_RELEASE, del);
    fake(XCB_KEY_RELEASE, alt);
    fake(XCB_KEY_RELEASE, ctrl);
    xcb_flush(c_);
  }

  void lock_workstation() override {
    // True means only that the program was started, not that the screen is locked. The next choice
    // is tried only if this one is absent or fails to start.
    if (on_path("xdg-screensaver") && spawn_detached({"xdg-screensaver", "lock"})) return;
    if (on_path("loginctl") && std::getenv("XDG_SESSION_ID") && spawn_detached({"loginctl", "lock-session"})) return;
    PEMVO_INFO("rd_host::session", "沒有可用的螢幕鎖定程式，無法鎖定");
  }

 private:
  void fake(uint8_t type, uint8_t detail) {
    // No delay; the root window and position matter only for motion events, so they stay empty for
    // keys and buttons.
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }

  void clicks(uint8_t button, int32_t amount) {
    // Widened before negating, as the lowest int32_t has no positive counterpart. -240 gives 2
    // clicks, 50 gives 0 and is raised to 1, and 120000 gives 1000 and is cut to 100.
    int64_t n = (amount < 0 ? -int64_t{amount} : int64_t{amount}) / 120;
    if (n == 0) n = 1;
    if (n > 100) n = 100;  // one event never turns the wheel without end
    for (int64_t i = 0; i < n; ++i) {
      fake(XCB_BUTTON_PRESS, button);
      fake(XCB_BUTTON_RELEASE, button);
    }
  }

  void xcb_aux_sync() {
    // The server handles a connection's requests in order, so once this reply is back, all earlier
    // requests have been processed. The answer itself is not used.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

  void load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    max_ = setup->max_keycode;
    // The whole table comes in one request; for key codes 8 to 255 the count is 248, which fits
    // the byte.
    auto* reply = xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min_, static_cast<uint8_t>(max_ - min_ + 1)), nullptr);
    // per_ stays 0, which makes every keymap lookup and bind_spare() return 0.
    if (!reply) return;
    per_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int len = xcb_get_keyboard_mapping_keysyms_length(reply);
    map_.assign(syms, syms + len);
    free(reply);
  }

  // Levels form the outer loop, so a key that gives the symbol without modifiers wins over one
  // that has it on a higher level, whatever their key codes. Returns 0 when no key has it.
  uint8_t keycode_of(uint32_t keysym) const {
    if (per_ == 0) return 0;
    for (size_t level = 0; level < per_; ++level) {
      for (size_t k = 0; k <= static_cast<size_t>(max_ - min_); ++k) {
        // One row of per_ keysyms per key code: with min_ 8 and per_ 4, level 1 of key code 38 is
        // at 30 * 4 + 1 = 121.
        const size_t at = k * per_ + level;
        if (at < map_.size() && map_[at] == keysym) return static_cast<uint8_t>(k + min_);
      }
    }
    return 0;
  }

  // Looks only at the first column, so that text() never picks a key that would need Shift.
  uint8_t unshifted_keycode_of(uint32_t keysym) const {
    for (size_t k = 0; per_ != 0 && k <= static_cast<size_t>(max_ - min_); ++k) {
      if (k * per_ < map_.size() && map_[k * per_] == keysym) return static_cast<uint8_t>(k + min_);
    }
    return 0;
  }

  // The modifier carrying Num Lock depends on the keymap, so it is looked up; Mod2, the usual one,
  // serves when the lookup finds nothing.
  uint8_t num_lock_mask() {
    const uint8_t num = keycode_of(XK_Num_Lock);
    auto* reply = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (!reply) return XCB_MOD_MASK_2;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    uint8_t mask = XCB_MOD_MASK_2;
    for (int mod = 0; mod < 8; ++mod) {
      for (int i = 0; i < reply->keycodes_per_modifier; ++i) {
        // The row number is the modifier's bit: row 4 gives 1 << 4 = 16, which is Mod2. Unused
        // slots hold 0, so a missing Num Lock key must not be compared.
        if (num != 0 && codes[mod * reply->keycodes_per_modifier + i] == num) mask = static_cast<uint8_t>(1u << mod);
      }
    }
    free(reply);
    return mask;
  }

  // Binds a key code without symbols to `keysym` (both levels) and returns it.
  uint8_t bind_spare(uint32_t keysym) {
    // The search runs once and its result serves all later characters. map_ is not updated with
    // the binding, so unshifted_keycode_of() never returns the spare key for an earlier symbol.
    if (spare_ == 0) {
      for (int k = max_; k >= min_ && per_ != 0; --k) {
        bool empty = true;
        for (size_t l = 0; l < per_; ++l) {
          const size_t at = static_cast<size_t>(k - min_) * per_ + l;
          if (at < map_.size() && map_[at] != 0) empty = false;
        }
        // Only a key code empty on every level qualifies; otherwise a real key would lose its
        // symbols.
        if (empty) {
          spare_ = static_cast<uint8_t>(k);
          break;
        }
      }
      if (spare_ == 0) return 0;
    }
    std::vector<xcb_keysym_t> syms(per_, 0);
    syms[0] = keysym;
    // The same symbol on the Shift level keeps the character unchanged while Shift is held.
    if (per_ > 1) syms[1] = keysym;
    xcb_change_keyboard_mapping(c_, 1, spare_, per_, syms.data());
    spare_bound_ = true;
    // The new mapping has to be in force before the caller presses the key.
    xcb_aux_sync();
    return spare_;
  }

  void restore_spare() {
    if (!spare_bound_) return;
    // All zeros means no symbols, the state in which bind_spare() found the key code.
    std::vector<xcb_keysym_t> syms(per_, 0);
    xcb_change_keyboard_mapping(c_, 1, spare_, per_, syms.data());
    xcb_aux_sync();
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  int min_ = 8, max_ = 255;
  // Keysyms per key code, the row width of map_; 0 means that no keymap was loaded.
  uint8_t per_ = 0;
  std::vector<xcb_keysym_t> map_;
  uint8_t spare_ = 0;
  bool spare_bound_ = false;
};

}  // namespace

// Until X11Input takes over the connection, each error return after a successful connect has to
// close it here.
base::Result<std::unique_ptr<InputBackend>> open_x11_input(const std::string& display) {
  const XConnectResult x = connect_x_display(display);
  xcb_connection_t* c = x.connection;
  const int screen_num = x.screen_number;
  if (c == nullptr) return base::Error("無法連上 X 顯示伺服器 " + display);
  // This data belongs to the connection and must not be freed.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_test_id);
  if (!ext || !ext->present) {
    xcb_disconnect(c);
    return base::Error("X 顯示伺服器沒有 XTEST 擴充");
  }
  // XKB requires this handshake before its other requests, and lock_on() depends on it. A failure
  // does not stop the opening, as the events themselves go through XTEST.
  auto* xkb = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
  free(xkb);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Stops early if the server has fewer screens than the number asks for; `rem` is then 0.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return base::Error("X 顯示伺服器沒有螢幕");
  }
  return std::unique_ptr<InputBackend>(new X11Input(c, it.data->root));
}

}  // namespace pemvo::platform
