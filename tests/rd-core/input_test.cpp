/*
 * Compares the lists of InputStep that mouse and key events turn into, and the events that the
 * controller-side builders make, with expected values written out by hand. Small makers such as
 * vk, scan and text build those expected steps, so a whole list is checked at once, order
 * included. The key tests change one event object bit by bit between checks, so a field set early
 * still holds further down unless it is overwritten. The builder test closes the circle once, by
 * passing a built text event to key_steps.
 */
#include "rd_core/input.h"

#include <gtest/gtest.h>

namespace pemvo::rd_core {
namespace {

using K = InputStep::Kind;

// scan and sync start from this step and replace just the kind, so code and down are filled in the
// same way for all three.
InputStep vk(uint16_t code, bool down) {
  InputStep s;
  s.kind = K::VirtualKey;
  s.code = code;
  s.down = down;
  return s;
}
InputStep scan(uint16_t code, bool down) {
  InputStep s = vk(code, down);
  s.kind = K::ScanCode;
  return s;
}
// For a SyncLock step, down holds the lock state that is wanted, not a key movement.
InputStep sync(uint16_t code, bool wanted) {
  InputStep s = vk(code, wanted);
  s.kind = K::SyncLock;
  return s;
}
// The text is UTF-16, so a character above U+FFFF takes two units but still makes one step.
InputStep text(std::u16string t) {
  InputStep s;
  s.kind = K::TypeText;
  s.text = std::move(t);
  return s;
}
InputStep kind(K k) {
  InputStep s;
  s.kind = k;
  return s;
}

// Pairs a control key number with its expected virtual key. Several numbers may share one key: 27
// and 72 both give 13, 47 and 48 both give 21. Numbers inside the range can be gaps, such as 24
// and 71, and -1 must give no value instead of indexing a table.
TEST(ControlKeyTable, MapsAndGaps) {
  struct Case {
    int32_t key;
    int vk;  // 0: none
  } cases[] = {{1, 18},  {2, 8},    {9, 112},  {23, 91},  {27, 13},  {33, 96},  {47, 21},
               {48, 21}, {62, 145}, {63, 144}, {72, 13},  {73, 161}, {76, 173}, {78, 174},
               {0, 0},   {24, 0},   {71, 0},   {79, 0},   {99, 0},   {100, 0},  {101, 0},
               {-1, 0},  {102, 0}};
  for (const auto& c : cases) {
    auto got = control_key_to_virtual_key(c.key);
    EXPECT_EQ(got.value_or(0), c.vk) << c.key;
  }
}

// The low three bits of the mask are the event type and the bits above them name the button. 9 is
// 8 + 1: type 1 (press) with bit 3, so button 0 goes down after the move. 2 | 16 is type 2
// (release) with bit 4, so button 1 goes up. -7 ends in the bits 001, hence type 1.
TEST(MouseSteps, TypesAndButtons) {
  auto move = [](int32_t x, int32_t y) {
    InputStep s;
    s.kind = K::MoveTo;
    s.x = x;
    s.y = y;
    return s;
  };
  auto button = [](int b, bool down) {
    InputStep s;
    s.kind = K::Button;
    s.button = b;
    s.down = down;
    return s;
  };
  // Type 3 counts notches of 120 and type 4 passes the amount as it is. The horizontal wheel flips
  // the sign: x = 2 gives -240. Negating INT32_MIN does not fit in 32 bits, so INT32_MAX is
  // expected.
  auto wheel = [](K k, int32_t amount) {
    InputStep s;
    s.kind = k;
    s.amount = amount;
    return s;
  };
  struct Case {
    int32_t mask, x, y;
    std::vector<InputStep> steps;
  } cases[] = {
      {9, 100, -5, {move(100, -5), button(0, true)}},
      {8, 1, 2, {move(1, 2)}},                      // type 0 with a button: move only
      {25, 1, 2, {move(1, 2)}},                     // two buttons: move only
      {1 | 128, 3, 4, {move(3, 4), button(4, true)}},
      {2 | 16, 3, 4, {move(3, 4), button(1, false)}},
      {1 | 256, 3, 4, {move(3, 4)}},                // a bit above bit 7
      {-7, 3, 4, {move(3, 4)}},                     // negative: type 1, no button
      {13, 1, 1, {}},                               // type 5
      {3, 0, 1, {wheel(K::WheelVertical, 120)}},
      {3, 2, 0, {wheel(K::WheelHorizontal, -240)}},
      {4, 0, 1, {wheel(K::WheelVertical, 1)}},
      {3, 0, 0, {}},
      {3, 0, INT32_MAX, {wheel(K::WheelVertical, INT32_MAX)}},  // saturated, no overflow
      {4, INT32_MIN, 0, {wheel(K::WheelHorizontal, INT32_MAX)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mouse_steps({c.mask, c.x, c.y, {}}), c.steps) << "mask " << c.mask;
  }
}

// A press gives a full stroke wrapped in its modifiers. Modifiers 1 and 4 map to virtual keys 18
// and 17; 17 goes down first although it is listed last, and the release runs in reverse, so the
// keys nest.
TEST(KeySteps, ControlKeys) {
  KeyEventValues e;
  e.member = KeyMember::ControlKey;
  e.control_key = 27;
  e.press = true;
  e.modifiers = {1, 4};
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{vk(17, true), vk(18, true), vk(13, true),
                                                  vk(13, false), vk(18, false), vk(17, false)}));
  e.press = false;
  e.down = true;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{vk(13, true)}));  // modifiers unused

  for (int32_t unmapped : {0, 24, 99}) {
    e.control_key = unmapped;
    EXPECT_TRUE(key_steps(e).empty()) << unmapped;
  }
  // Locking needs neither down nor press, as both are false here. Ctrl-Alt-Del with the same flags
  // gives nothing, and one step once press is set. Modifiers 1 and 4 are still in the event and
  // add no steps around either.
  e.control_key = control_key::kLockScreen;
  e.down = false;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{kind(K::LockWorkstation)}));
  e.control_key = control_key::kCtrlAltDel;
  EXPECT_TRUE(key_steps(e).empty());
  e.press = true;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{kind(K::SecureAttention)}));
}

// What chr means depends on mode: a scan code in mode 1, a virtual key in the upper 16 bits in
// mode 2, and a character in mode 0.
TEST(KeySteps, CharacterCodes) {
  KeyEventValues e;
  e.member = KeyMember::Chr;
  e.down = true;

  e.chr = 0xE048;
  e.mode = 1;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{scan(0xE048, true)}));
  e.mode = 0;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{text(u"\uE048")}));

  // The value is 0x41001E. Mode 2 takes the upper half, 0x41, as the virtual key, and mode 1 takes
  // the lower half, 0x1E, as the scan code.
  e.chr = 0x41 << 16 | 0x1E;
  e.mode = 2;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{vk(0x41, true)}));
  e.mode = 1;
  // The modifiers do not list Caps Lock, so the lock (virtual key 20) is first brought to off;
  // otherwise the host's own lock state would change the letter typed.
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{sync(20, false), scan(0x1E, true)}));
  e.modifiers = {control_key::kCapsLock};
  e.chr = 0x1E;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{sync(20, true), scan(0x1E, true)}));

  // Keypad positions synchronise Num Lock; extended ones do not.
  e.modifiers = {control_key::kNumLock};
  e.chr = 0x48;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{sync(144, true), scan(0x48, true)}));
  // Num Lock is still among the modifiers, yet the extended code gets no lock step. With press
  // set, one event gives both down and up.
  e.chr = 0xE035;
  e.press = true;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{scan(0xE035, true), scan(0xE035, false)}));
  // No synchronisation on key-up.
  e.press = false;
  e.down = false;
  e.chr = 0x1E;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{scan(0x1E, false)}));

  // Mode 0: letters and digits as virtual keys with modifiers, others typed.
  KeyEventValues a;
  a.member = KeyMember::Chr;
  // The letter 'a' is 97, but the step carries 65, the virtual key that both cases share; the case
  // comes from the Shift steps around it.
  a.chr = 'a';
  a.press = true;
  a.modifiers = {control_key::kShift};
  EXPECT_EQ(key_steps(a),
            (std::vector<InputStep>{vk(16, true), vk(65, true), vk(65, false), vk(16, false)}));
  // Any other character is typed, inside the same modifiers.
  a.chr = 0x1F600;
  EXPECT_EQ(key_steps(a), (std::vector<InputStep>{vk(16, true), text(u"\U0001F600"), vk(16, false)}));
  a.chr = U'é';
  // Alt is listed twice and before Control. The steps hold it once and put Control first, so
  // neither duplicates nor the sender's order reach the keyboard.
  a.modifiers = {control_key::kAlt, control_key::kControl, control_key::kAlt};
  EXPECT_EQ(key_steps(a), (std::vector<InputStep>{vk(17, true), vk(18, true), text(u"é"), vk(18, false),
                                                  vk(17, false)}));
  // With down alone, a typed character still releases its modifiers in the same list, so Control
  // is not left held until a later event.
  a.press = false;
  a.down = true;
  a.chr = '/';
  a.modifiers = {control_key::kControl};
  EXPECT_EQ(key_steps(a), (std::vector<InputStep>{vk(17, true), text(u"/"), vk(17, false)}));
  a.down = false;
  a.press = true;
  a.modifiers = {control_key::kShift};
  // 0xD800 is half of a surrogate pair and 0x110000 is one past the last code point, U+10FFFF.
  // Both give an empty list, without even the Shift steps.
  a.chr = 0xD800;
  EXPECT_TRUE(key_steps(a).empty());
  a.chr = 0x110000;
  EXPECT_TRUE(key_steps(a).empty());
  // Both down and press are false now: the key-up of a typed character has nothing to undo.
  a.press = false;
  a.chr = '!';
  EXPECT_TRUE(key_steps(a).empty());
}

// A Seq event types on press, while the Unicode one is sent here with down alone.
TEST(KeySteps, TextMembers) {
  KeyEventValues e;
  e.member = KeyMember::Seq;
  e.seq = "ab";
  EXPECT_TRUE(key_steps(e).empty());
  e.press = true;
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{text(u"ab")}));
  // seq is UTF-8: the four escaped bytes are U+1F600, which becomes two UTF-16 units after the
  // first character.
  e.seq = "中\xF0\x9F\x98\x80";
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{text(u"中\U0001F600")}));

  e.modifiers = {control_key::kControl};  // text members are typed without modifiers
  EXPECT_EQ(key_steps(e), (std::vector<InputStep>{text(u"中\U0001F600")}));

  KeyEventValues u;
  u.member = KeyMember::Unicode;
  u.unicode = 0x4E2D;
  u.down = true;
  u.modifiers = {control_key::kAlt};
  EXPECT_EQ(key_steps(u), (std::vector<InputStep>{text(u"中")}));
  u.unicode = 0xDFFF;
  EXPECT_TRUE(key_steps(u).empty());

  KeyEventValues h;
  h.member = KeyMember::Win2WinHotkey;
  h.down = true;
  EXPECT_TRUE(key_steps(h).empty());
}

TEST(ControllerInput, Builders) {
  // All four flags are set, which fixes the order in which the modifiers are listed.
  auto m = build_mouse_event(9, 100, -5, true, true, true, true);
  EXPECT_EQ(m.modifiers, (std::vector<int32_t>{1, 29, 4, 23}));

  // The Pause scan code goes as a control key to a Windows host.
  auto pause = build_key_event(true, 0xE11D, false, false, "Windows");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->member, KeyMember::ControlKey);
  EXPECT_EQ(pause->control_key, 46);
  EXPECT_EQ(pause->mode, 0);
  // The same scan code becomes a character for a Linux host, and no event at all for a Mac OS one.
  EXPECT_EQ(build_key_event(true, 0xE11D, false, false, "Linux")->chr, 127u);
  EXPECT_FALSE(build_key_event(true, 0xE11D, false, false, "Mac OS"));

  // Both lock flags are true, but the event lists just the one that matters for its key: 3 for the
  // letter position 0x1E, 63 for the keypad position 0x4B below.
  auto a = build_key_event(true, 0x1E, true, true, "");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chr, 0x1Eu);
  EXPECT_EQ(a->mode, 1);
  EXPECT_FALSE(a->press);
  EXPECT_EQ(a->modifiers, (std::vector<int32_t>{3}));
  auto pad = build_key_event(false, 0x4B, true, true, "Windows");
  EXPECT_EQ(pad->modifiers, (std::vector<int32_t>{63}));
  EXPECT_EQ(build_key_event(true, 0xE035, false, true, "")->modifiers,
            (std::vector<int32_t>{63}));
  EXPECT_FALSE(build_key_event(true, 0xE100, false, false, "Windows"));
  EXPECT_FALSE(build_key_event(true, 0x1E, false, false, "Linux"));  // no table given
  // A Linux host needs its scan codes translated by the caller's table: 0x1E is 30, so this one
  // gives 1030. Without a table the builder returns no event.
  ForeignKeyTable table = [](std::string_view, uint32_t sc) -> std::optional<uint32_t> {
    return sc + 1000;
  };
  EXPECT_EQ(build_key_event(true, 0x1E, false, false, "Linux", table)->chr, 1030u);

  auto cad = build_ctrl_alt_del("Windows");
  EXPECT_EQ(cad.control_key, 100);
  EXPECT_TRUE(cad.down && cad.press);
  auto cad_mac = build_ctrl_alt_del("Mac OS");
  EXPECT_EQ(cad_mac.control_key, 5);
  EXPECT_EQ(cad_mac.modifiers, (std::vector<int32_t>{1, 4}));
  EXPECT_FALSE(cad_mac.down);
  EXPECT_TRUE(cad_mac.press);

  EXPECT_TRUE(build_char_event("中文字元八個字符"));  // 8 characters, 24 bytes
  // The limit of eight counts characters, not bytes: these nine bytes are refused although the 24
  // above pass.
  EXPECT_FALSE(build_char_event("123456789"));
  EXPECT_FALSE(build_char_event(""));
  EXPECT_EQ(build_char_event("é")->mode, 2);

  // type_text must be a keystroke, or the host types nothing.
  auto typed = build_type_text("hello");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->press);
  EXPECT_EQ(key_steps(*typed), (std::vector<InputStep>{text(u"hello")}));
  EXPECT_FALSE(build_type_text(""));
  // The limit is 1048576 bytes inclusive; one more is refused.
  EXPECT_FALSE(build_type_text(std::string(1048577, 'x')));
  EXPECT_TRUE(build_type_text(std::string(1048576, 'x')));

  // The password goes as two events, the text and then control key 27, which maps to virtual key
  // 13, Enter. An empty password gives no events, so no lone Enter is sent.
  auto pw = build_os_password("pw");
  ASSERT_EQ(pw.size(), 2u);
  EXPECT_EQ(pw[0].seq, "pw");
  EXPECT_TRUE(pw[0].press);
  EXPECT_FALSE(pw[0].down);
  EXPECT_EQ(pw[1].control_key, 27);
  EXPECT_TRUE(build_os_password("").empty());
}

}  // namespace
}  // namespace pemvo::rd_core
