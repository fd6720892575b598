/*
 * Turns mouse and keyboard activity into event values on the controller side, and turns such
 * events into ordered lists of input steps on the host side. The builders choose the event member,
 * flags and modifiers; mouse_steps and key_steps branch on those same fields, so a change to one
 * half may need its match in the other. Nothing is injected here and no state is kept between
 * calls: a step's place in the returned vector is its place in the sequence. Input that cannot be
 * mapped yields no event or an empty list.
 */
#include "rd_core/input.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "rd_core/peer.h"

namespace pemvo::rd_core {

namespace {

// Virtual keys by key number; 0 marks a number without a key.
constexpr std::array<uint16_t, 79> kVirtualKeys = {
    0,   18,  8,   20,  17,  46,  40,  35,  27,  112,  // 0-9
    121, 122, 123, 113, 114, 115, 116, 117, 118, 119,  // 10-19
    120, 36,  37,  91,  0,   34,  33,  13,  39,  16,   // 20-29
    32,  9,   38,  96,  97,  98,  99,  100, 101, 102,  // 30-39
    103, 104, 105, 3,   12,  93,  19,  21,  21,  23,   // 40-49
    24,  25,  25,  28,  41,  42,  43,  44,  45,  47,   // 50-59
    95,  108, 145, 144, 92,  93,  106, 107, 109, 110,  // 60-69
    111, 0,   13,  161, 163, 165, 173, 175, 174,       // 70-78
};

constexpr uint16_t kVkCapital = 20;
constexpr uint16_t kVkNumLock = 144;

// Modifier keys pressed around a keystroke, in this order.
constexpr std::array<int32_t, 4> kModifierOrder = {control_key::kControl, control_key::kShift,
                                                   control_key::kAlt, control_key::kMeta};

bool has(const std::vector<int32_t>& list, int32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool in(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// Scan codes of the letter rows: Q to P, A to L and Z to M. build_key_event uses slightly wider
// ranges, so it can attach Caps Lock to 0x1A, for which key_steps adds no sync step.
bool caps_position(uint32_t code) {
  return in(code, 0x10, 0x19) || in(code, 0x1E, 0x26) || in(code, 0x2C, 0x32);
}

// Nothing when the text is not valid UTF-8.
std::optional<size_t> count_scalars(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  return base::utf8_char_count(text);
}

InputStep vk_step(uint16_t vk, bool down) {
  InputStep s;
  s.kind = InputStep::Kind::VirtualKey;
  s.code = vk;
  s.down = down;
  return s;
}

InputStep scan_step(uint16_t code, bool down) {
  InputStep s;
  s.kind = InputStep::Kind::ScanCode;
  s.code = code;
  s.down = down;
  return s;
}

InputStep action_step(InputStep::Kind kind) {
  InputStep s;
  s.kind = kind;
  return s;
}

// In a sync step `down` carries the wanted lock state, not a key edge.
InputStep sync_step(uint16_t vk, bool wanted) {
  InputStep s;
  s.kind = InputStep::Kind::SyncLock;
  s.code = vk;
  s.down = wanted;
  return s;
}

// The event's modifiers pressed in their order around the steps `inner`
// adds, then released in reverse.
template <class Inner>
void with_modifiers(std::vector<InputStep>& out, const KeyEventValues& e, Inner inner) {
  // Walking kModifierOrder instead of the event's list makes the sender's order and any duplicates
  // irrelevant. Lock modifiers are not in that order, so they are never pressed as keys here.
  std::vector<uint16_t> held;
  for (int32_t m : kModifierOrder) {
    if (has(e.modifiers, m)) held.push_back(kVirtualKeys[static_cast<size_t>(m)]);
  }
  for (uint16_t m : held) out.push_back(vk_step(m, true));
  inner();
  for (auto it = held.rbegin(); it != held.rend(); ++it) out.push_back(vk_step(*it, false));
}

// A keystroke with the held modifiers around it, or a single edge.
void keystroke(std::vector<InputStep>& out, uint16_t vk, const KeyEventValues& e) {
  // A single edge adds no modifier steps; the listed modifiers count only for a full press.
  if (!e.press) {
    out.push_back(vk_step(vk, e.down));
    return;
  }
  with_modifiers(out, e, [&] {
    out.push_back(vk_step(vk, true));
    out.push_back(vk_step(vk, false));
  });
}

// `make` selects virtual-key or scan-code steps. A press becomes down then up; otherwise `down`
// decides the one edge. The event's modifiers are not pressed around it.
void key_edges(std::vector<InputStep>& out, InputStep (*make)(uint16_t, bool), uint16_t code,
               const KeyEventValues& e) {
  if (e.press) {
    out.push_back(make(code, true));
    out.push_back(make(code, false));
  } else {
    out.push_back(make(code, e.down));
  }
}

bool valid_scalar(uint32_t v) { return v <= 0x10FFFF && !in(v, 0xD800, 0xDFFF); }

// One scalar value in UTF-16: a surrogate pair above U+FFFF.
void append_utf16(std::u16string& out, uint32_t v) {
  // U+1F600 leaves 0xF600 after the subtraction; its upper bits give 0xD83D and its low ten bits
  // 0xDE00. The value is not checked here, so callers must pass a valid scalar.
  if (v >= 0x10000) {
    v -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(v));
  }
}

void type_scalar(std::vector<InputStep>& out, uint32_t v) {
  InputStep s;
  s.kind = InputStep::Kind::TypeText;
  append_utf16(s.text, v);
  out.push_back(std::move(s));
}

int32_t saturate(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::optional<uint16_t> control_key_to_virtual_key(int32_t key) {
  // Keys 0 to 78 index the table. Key 24 lies inside it but holds 0, so it gives nothing, just as
  // key 79 does.
  if (key < 0 || static_cast<size_t>(key) >= kVirtualKeys.size()) return std::nullopt;
  uint16_t vk = kVirtualKeys[static_cast<size_t>(key)];
  if (vk == 0) return std::nullopt;
  return vk;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 needs bytes (one byte gives one unit, four bytes give
  // two), so one reservation is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto d = base::decode_utf8(text, i);
    // One bad sequence discards the whole text, so a caller never gets a converted prefix. Empty
    // input is different: it gives an empty string.
    if (!d) return std::nullopt;
    i += d->length;
    append_utf16(out, d->scalar);
  }
  return out;
}

// ---- controller side ----

MouseEventValues build_mouse_event(int32_t mask, int32_t x, int32_t y, bool alt, bool ctrl,
                                   bool shift, bool meta) {
  MouseEventValues e{mask, x, y, {}};
  if (alt) e.modifiers.push_back(control_key::kAlt);
  if (shift) e.modifiers.push_back(control_key::kShift);
  if (ctrl) e.modifiers.push_back(control_key::kControl);
  if (meta) e.modifiers.push_back(control_key::kMeta);
  return e;
}

std::optional<KeyEventValues> build_key_event(bool down, uint32_t scan, bool caps, bool num,
                                              std::string_view platform,
                                              const ForeignKeyTable& foreign) {
  // An empty platform name is treated as kPeerPlatform.
  const bool windows = platform.empty() || platform == kPeerPlatform;
  KeyEventValues e;
  e.down = down;
  // This code lies outside both ranges accepted below, so it is sent as a control key, without any
  // lock modifiers.
  if (windows && scan == 0xE11D) {
    e.member = KeyMember::ControlKey;
    e.control_key = control_key::kPause;
    return e;
  }
  std::optional<uint32_t> code;
  if (windows) {
    // Plain codes and those with the 0xE0 prefix pass unchanged; other codes leave `code` empty
    // and no event is built.
    if (scan < 256 || in(scan, 0xE000, 0xE0FF)) code = scan;
  } else if (scan == 0xE11D) {
    if (platform != "Mac OS" && platform != "Android") code = 127;
  } else if (foreign) {
    code = foreign(platform, scan);
  }
  if (!code) return std::nullopt;
  e.member = KeyMember::Chr;
  e.chr = *code;
  // Mode 1 makes key_steps treat `chr` as a scan code instead of a character.
  e.mode = 1;
  // The lock tests use the incoming `scan`, not the translated `code`, because the ranges are
  // written in the controller's scan codes. With caps on, 0x1E carries kCapsLock, and key_steps
  // then syncs Caps Lock before the key goes down.
  if (caps && (in(scan, 0x10, 0x1B) || in(scan, 0x1E, 0x28) || in(scan, 0x2C, 0x34))) {
    e.modifiers.push_back(control_key::kCapsLock);
  }
  if (num && (scan == 0x37 || in(scan, 0x47, 0x53) || scan == 0xE035)) {
    e.modifiers.push_back(control_key::kNumLock);
  }
  return e;
}

KeyEventValues build_ctrl_alt_del(std::string_view platform) {
  KeyEventValues e;
  e.member = KeyMember::ControlKey;
  e.press = true;
  // kPeerPlatform gets one dedicated key, which key_steps turns into a SecureAttention step. Other
  // platforms get Delete pressed with Alt and Control held.
  if (platform.empty() || platform == kPeerPlatform) {
    e.control_key = control_key::kCtrlAltDel;
    e.down = true;
  } else {
    e.control_key = control_key::kDelete;
    e.modifiers = {control_key::kAlt, control_key::kControl};
  }
  return e;
}

KeyEventValues build_lock_screen() {
  KeyEventValues e;
  e.member = KeyMember::ControlKey;
  e.control_key = control_key::kLockScreen;
  e.down = true;
  return e;
}

std::optional<KeyEventValues> build_char_event(std::string_view text) {
  auto n = count_scalars(text);
  // The limit of 8 counts characters, not bytes, so eight three-byte characters still fit. Invalid
  // UTF-8 and empty text are both refused.
  if (!n || *n == 0 || *n > 8) return std::nullopt;
  KeyEventValues e;
  e.member = KeyMember::Seq;
  e.seq = std::string(text);
  e.down = true;
  e.mode = 2;
  return e;
}

std::optional<KeyEventValues> build_type_text(std::string_view text) {
  // This limit is in bytes: 1048576 is 1 MiB.
  if (text.empty() || text.size() > 1048576) return std::nullopt;
  KeyEventValues e;
  e.member = KeyMember::Seq;
  e.seq = std::string(text);
  e.press = true;
  return e;
}

std::vector<KeyEventValues> build_os_password(std::string_view text) {
  if (text.empty() || text.size() > 1048576) return {};
  KeyEventValues typed;
  typed.member = KeyMember::Seq;
  typed.seq = std::string(text);
  typed.press = true;
  KeyEventValues enter;
  enter.member = KeyMember::ControlKey;
  enter.control_key = control_key::kReturn;
  enter.press = true;
  // The order matters: Return must follow the text it submits.
  return {typed, enter};
}

// ---- host side ----

std::vector<InputStep> mouse_steps(const MouseEventValues& e) {
  std::vector<InputStep> out;
  // The low three bits are the action: 0 move, 1 button down, 2 button up, 3 wheel in notches, 4
  // wheel in raw units. The rest is a button bit set. Mask 17 is 1 + (2 << 3), so it presses
  // button 1.
  const int32_t type = e.mask & 7;
  if (type > 4) return out;
  const int32_t buttons = e.mask >> 3;  // arithmetic: a negative mask names no button
  std::optional<int> button;
  // Exactly one bit must be set. With several buttons, or an index above 4, the pointer still
  // moves but no button step follows.
  if (buttons > 0 && (buttons & (buttons - 1)) == 0) {
    int index = __builtin_ctz(static_cast<unsigned>(buttons));
    if (index < 5) button = index;
  }
  if (type <= 2) {
    InputStep move;
    move.kind = InputStep::Kind::MoveTo;
    move.x = e.x;
    move.y = e.y;
    // The move goes first so that the button acts at the event's own position.
    out.push_back(move);
    if (type != 0 && button) {
      InputStep b;
      b.kind = InputStep::Kind::Button;
      b.button = *button;
      b.down = type == 1;
      out.push_back(b);
    }
    return out;
  }
  // Wheel in notches (120 units each) or in raw units. The products are
  // taken in 64 bits and saturated so extreme values cannot overflow.
  const int64_t scale = type == 3 ? 120 : 1;
  const int32_t vertical = saturate(int64_t{e.y} * scale);
  // The horizontal sign is flipped: x = -2 in notches becomes +240. Widening before the negation
  // keeps INT32_MIN representable.
  const int32_t horizontal = saturate(-int64_t{e.x} * scale);
  if (vertical != 0) {
    InputStep w;
    w.kind = InputStep::Kind::WheelVertical;
    w.amount = vertical;
    out.push_back(w);
  }
  if (horizontal != 0) {
    InputStep w;
    w.kind = InputStep::Kind::WheelHorizontal;
    w.amount = horizontal;
    out.push_back(w);
  }
  return out;
}

std::vector<InputStep> key_steps(const KeyEventValues& e) {
  std::vector<InputStep> out;
  switch (e.member) {
    case KeyMember::None:
    case KeyMember::Win2WinHotkey:
      return out;
    case KeyMember::ControlKey: {
      if (e.control_key == control_key::kCtrlAltDel) {
        // A bare release adds nothing, so a down and up pair triggers the action once.
        if (e.down || e.press) out.push_back(action_step(InputStep::Kind::SecureAttention));
        return out;
      }
      if (e.control_key == control_key::kLockScreen) {
        // Neither `down` nor `press` is consulted, so each such event adds one lock step.
        out.push_back(action_step(InputStep::Kind::LockWorkstation));
        return out;
      }
      if (auto vk = control_key_to_virtual_key(e.control_key)) keystroke(out, *vk, e);
      return out;
    }
    case KeyMember::Chr: {
      if (e.mode == 1 || e.mode == 2) {
        // In mode 2 a nonzero upper half is the virtual key and the lower half is ignored:
        // 0x00410000 gives key 0x41.
        if (e.mode == 2 && e.chr > 0xFFFF) {
          key_edges(out, vk_step, static_cast<uint16_t>(e.chr >> 16), e);
          return out;
        }
        const uint32_t low = e.chr & 0xFFFF;
        // Lock keys are synced before the down edge so that the key is read under the sender's
        // lock state. A missing lock modifier means the lock is wanted off. An event without
        // `down` leaves the locks alone.
        if (e.down) {
          if (caps_position(low)) {
            out.push_back(sync_step(kVkCapital, has(e.modifiers, control_key::kCapsLock)));
          }
          // Only unprefixed keypad codes match. 0xE047 shares its last byte with keypad 0x47 but
          // must not touch Num Lock.
          if ((e.chr & 0xE000) == 0 && (low == 0x37 || in(low, 0x47, 0x53))) {
            out.push_back(sync_step(kVkNumLock, has(e.modifiers, control_key::kNumLock)));
          }
        }
        key_edges(out, scan_step, static_cast<uint16_t>(low), e);
        return out;
      }
      uint32_t v = e.chr;
      if (!valid_scalar(v)) return out;
      // Virtual keys for letters equal the uppercase ASCII codes, so 'a' (97) becomes 65. Whether
      // a capital appears depends on the modifiers and lock state, not on the case sent.
      if (in(v, 'a', 'z')) v -= 'a' - 'A';
      if (in(v, 'A', 'Z') || in(v, '0', '9')) {
        keystroke(out, static_cast<uint16_t>(v), e);
      } else if (e.down || e.press) {
        // A typed character keeps its modifiers (Ctrl with a punctuation
        // key, say); `unicode` and `seq` text below goes without them.
        with_modifiers(out, e, [&] { type_scalar(out, v); });
      }
      return out;
    }
    case KeyMember::Unicode:
      // Text has no up edge, so a release adds no step.
      if ((e.down || e.press) && valid_scalar(e.unicode)) type_scalar(out, e.unicode);
      return out;
    case KeyMember::Seq: {
      if (!(e.down || e.press)) return out;
      // The text arrived as a checked UTF-8 string, so this conversion
      // only fails on text built by hand.
      auto text = utf8_to_utf16(e.seq);
      // The whole string becomes one TypeText step, unlike character events, which give one step
      // per scalar.
      if (text && !text->empty()) {
        InputStep s;
        s.kind = InputStep::Kind::TypeText;
        s.text = std::move(*text);
        out.push_back(std::move(s));
      }
      return out;
    }
  }
  return out;
}

}  // namespace pemvo::rd_core
