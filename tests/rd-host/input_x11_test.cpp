// Input injection into a display server started by the test: a window that
// covers the screen and has the focus records what the injected steps make
// of each event.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>

#include "platform/x11_connect.h"
#include "rd_host/input.h"
#include "test_support/process.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

namespace rp = rd_proto;
using namespace std::chrono_literals;

// One recorded input event. The defaulted comparison lets whole vectors of them be compared in one
// expectation.
struct Seen {
  char what;  // 'K' key press, 'k' key release, 'B' button press, 'b' button release
  int detail;
  bool operator==(const Seen&) const = default;
};
// Lets a failed expectation print events as, for example, K38.
std::ostream& operator<<(std::ostream& o, const Seen& s) { return o << s.what << s.detail; }

// A full-screen window with the keyboard focus.
class Recorder {
 public:
  // Opens its own connection to the display, separate from the injector's, so what it sees has
  // really passed through the server.
  explicit Recorder(const std::string& display) {
    c_ = platform::connect_x_display(display).connection;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    w_ = xcb_generate_id(c_);
    // Override-redirect maps the window without a window manager's say. The values below must
    // follow the order of the mask bits, with override-redirect before the event mask.
    const uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                      XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w_, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    xcb_map_window(c_, w_);
    // The server refuses focus for a window that isn't viewable, so mapping comes first.
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w_, XCB_CURRENT_TIME);
    // Waiting for a reply flushes the requests and proves the server has handled them. Without it,
    // a test could inject input before the window is there to record it.
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Recorder() { xcb_disconnect(c_); }

  // Everything that arrived within a short while, waiting longer (up to
  // 5 s) until at least `at_least` events are in: on a loaded machine the
  // server may deliver them late.
  std::vector<Seen> take(size_t at_least = 0) {
    std::vector<Seen> out;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + 300ms;
    const auto limit = start + 5s;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Even when enough events are in, the full 300 ms pass, so surplus events are caught as
      // well. With `at_least` 0 the call ends after 300 ms; with a count that is never reached it
      // ends after 5 s and returns what came.
      if (now >= limit || (now >= until && out.size() >= at_least)) break;
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // The top bit only marks events sent by another client, so it is masked off before the type
      // is compared.
      const uint8_t type = e->response_type & 0x7F;
      // Key and button events share one layout in XCB, so this cast reads the key code or the
      // button number alike.
      const auto detail = reinterpret_cast<xcb_key_press_event_t*>(e)->detail;
      if (type == XCB_KEY_PRESS) out.push_back({'K', detail});
      if (type == XCB_KEY_RELEASE) out.push_back({'k', detail});
      if (type == XCB_BUTTON_PRESS) out.push_back({'B', detail});
      if (type == XCB_BUTTON_RELEASE) out.push_back({'b', detail});
      free(e);
    }
    return out;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t w_;
};

// `press` asks for a full stroke, down and up, while `down` alone leaves the key held. The key is
// a plain number so that values without a key, such as 24, can be tried.
rp::KeyEvent control_key(int32_t key, bool down, bool press, std::vector<rp::ControlKey> mods = {}) {
  rp::KeyEvent e;
  e.down = down;
  e.press = press;
  e.set_control_key(static_cast<rp::ControlKey>(key));
  e.modifiers = std::move(mods);
  return e;
}

// In this mode `chr` is a scan code and not a character: 0x1E is the A key, and 0xE048 is Up with
// its extended prefix.
rp::KeyEvent positional(uint32_t chr, bool down, std::vector<rp::ControlKey> mods = {}) {
  rp::KeyEvent e;
  e.down = down;
  e.set_chr(chr);
  e.mode = static_cast<rp::KeyboardMode>(1);
  e.modifiers = std::move(mods);
  return e;
}

// Leaves the mode at its default, where `chr` is the character itself.
rp::KeyEvent character(uint32_t chr, bool press, std::vector<rp::ControlKey> mods = {}) {
  rp::KeyEvent e;
  e.press = press;
  e.set_chr(chr);
  e.modifiers = std::move(mods);
  return e;
}

// The low three bits of `mask` give the kind (0 move, 1 down, 2 up, 3 wheel) and the bits above
// them the button, so left down is (1 << 3) | 1 = 9. For the wheel, x and y are scroll amounts and
// not a position.
rp::MouseEvent mouse(int32_t mask, int32_t x, int32_t y) {
  rp::MouseEvent m;
  m.mask = mask;
  m.x = x;
  m.y = y;
  return m;
}

// Evdev key codes of the server's default map.
constexpr int kReturn = 36, kControlL = 37, kA = 38, kShiftL = 50, kUp = 111, kCapsLock = 66;

class InputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = test_support::XServer::start_xvfb();
    ASSERT_TRUE(x) << x.error().report();
    x_ = std::move(*x);
    // The recorder must have its window and the focus before anything is injected, so it comes
    // ahead of the injector.
    recorder_ = std::make_unique<Recorder>(x_->display());
    auto backend = platform::open_x11_input(x_->display());
    ASSERT_TRUE(backend) << backend.error().report();
    injector_ = std::make_unique<InputInjector>(std::move(*backend), InputMapping{});
  }
  // Members are destroyed in reverse order, so the injector can still release held input while the
  // recorder and the server object exist.
  std::unique_ptr<test_support::XServer> x_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<InputInjector> injector_;
};

// The cases share one injector and run in order, since some release a key that an earlier one
// pressed. The modifiers are listed Shift first, yet Control goes down first and they come up in
// reverse. Caps Lock is a state and not a held key: wanting it on taps it once before A, and the
// later release of A, which lists no modifiers, doesn't tap it again.
TEST_F(InputX11, KeyEventsBecomeTheRightKeys) {
  const auto shift = static_cast<rp::ControlKey>(29), ctrl = static_cast<rp::ControlKey>(4);
  struct Case {
    const char* name;
    rp::KeyEvent event;
    std::vector<Seen> want;
  } cases[] = {
      {"NumpadEnter is the main Return", control_key(72, false, true), {{'K', kReturn}, {'k', kReturn}}},
      {"extended scan code Up", positional(0xE048, true), {{'K', kUp}}},
      {"extended scan code Up released", positional(0xE048, false), {{'k', kUp}}},
      {"press wrapped in Control then Shift",
       character('a', true, {shift, ctrl}),
       {{'K', kControlL}, {'K', kShiftL}, {'K', kA}, {'k', kA}, {'k', kShiftL}, {'k', kControlL}}},
      {"scan code of A with Caps Lock wanted on", positional(0x1E, true, {static_cast<rp::ControlKey>(3)}),
       {{'K', kCapsLock}, {'k', kCapsLock}, {'K', kA}}},
      {"and released", positional(0x1E, false), {{'k', kA}}},
      {"ControlKey 24 has no key", control_key(24, true, true), {}},
  };
  for (auto& c : cases) {
    injector_->inject_key_event(c.event);
    // For an event that should do nothing, the expected count is 0 and take() still listens for
    // 300 ms, so a stray key would show.
    EXPECT_EQ(recorder_->take(c.want.size()), c.want) << c.name;
  }
}

// The button bits 1, 2, 4, 8 and 16 arrive as X buttons 1, 3, 2, 8 and 9; two bits together match
// none. X has no wheel event, so a scroll shows as a press and release of button 4, 5, 6 or 7.
// Each button that goes down is released by the next case, which leaves none held for the wheel
// and the move.
TEST_F(InputX11, MouseButtonsWheelAndMove) {
  struct Case {
    const char* name;
    rp::MouseEvent event;
    std::vector<Seen> want;
  } cases[] = {
      {"left", mouse((1 << 3) | 1, 10, 10), {{'B', 1}}},
      {"left up", mouse((1 << 3) | 2, 10, 10), {{'b', 1}}},
      {"index 1 is right", mouse((2 << 3) | 1, 10, 10), {{'B', 3}}},
      {"right up", mouse((2 << 3) | 2, 10, 10), {{'b', 3}}},
      {"index 2 is middle", mouse((4 << 3) | 1, 10, 10), {{'B', 2}}},
      {"middle up", mouse((4 << 3) | 2, 10, 10), {{'b', 2}}},
      {"back", mouse((8 << 3) | 1, 10, 10), {{'B', 8}}},
      {"back up", mouse((8 << 3) | 2, 10, 10), {{'b', 8}}},
      {"forward", mouse((16 << 3) | 1, 10, 10), {{'B', 9}}},
      {"forward up", mouse((16 << 3) | 2, 10, 10), {{'b', 9}}},
      {"two buttons press nothing", mouse((3 << 3) | 1, 10, 10), {}},
      {"wheel up", mouse(3, 0, 1), {{'B', 4}, {'b', 4}}},
      {"wheel down", mouse(3, 0, -1), {{'B', 5}, {'b', 5}}},
      {"x = 1 scrolls left", mouse(3, 1, 0), {{'B', 6}, {'b', 6}}},
      {"x = -1 scrolls right", mouse(3, -1, 0), {{'B', 7}, {'b', 7}}},
  };
  for (auto& c : cases) {
    injector_->inject_mouse_event(c.event);
    EXPECT_EQ(recorder_->take(c.want.size()), c.want) << c.name;
  }

  // A reduced display at x 80, scale 2: (90, 300) lands on (100, 600).
  injector_->set_mapping({-1920 + 2000, 0, 2});
  // The offset from the display's origin is scaled, not the whole coordinate: 80 + (90 - 80) * 2 =
  // 100 and 0 + 300 * 2 = 600.
  injector_->inject_mouse_event(mouse(0, 90, 300));
  // Only gives the move time to take effect; the window doesn't ask for motion events, so the
  // result is of no use.
  recorder_->take();
  auto where = test_support::run_command({"env", "DISPLAY=" + x_->display(), "xdotool", "getmouselocation"});
  ASSERT_TRUE(where);
  // The tool prints the screen and window after the position, so the text is cut before them.
  EXPECT_EQ(where->out.substr(0, where->out.find(" screen")), "x:100 y:600");
}

TEST_F(InputX11, HeldInputIsReleasedAtTheEnd) {
  injector_->inject_key_event(control_key(29, true, false));  // Shift down (virtual key)
  injector_->inject_key_event(positional(0x1E, true));        // A down (scan code)
  injector_->inject_mouse_event(mouse((1 << 3) | 1, 5, 5));   // left down
  auto before = recorder_->take(3);
  EXPECT_EQ(before.size(), 3u);
  // Two and not three: held_keys() leaves out the mouse button, which is still released below.
  EXPECT_EQ(injector_->held_keys().size(), 2u);
  // Destroying the injector is what releases the held input.
  injector_.reset();
  // Scan-code keys first, then virtual keys, then buttons.
  EXPECT_EQ(recorder_->take(3), (std::vector<Seen>{{'k', kA}, {'k', kShiftL}, {'b', 1}}));
}

TEST_F(InputX11, TextIsTypedCharacterByCharacter) {
  rp::KeyEvent e;
  e.press = true;
  e.set_seq("aé😀");
  injector_->inject_key_event(e);
  auto seen = recorder_->take(6);
  // 'a' through its own key; the other two through a spare key code.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], (Seen{'K', kA}));
  EXPECT_EQ(seen[2].what, 'K');
  EXPECT_NE(seen[2].detail, kA);
}

TEST(InputSteps, PointOnDisplays) {
  std::vector<CaptureDisplay> displays(3);
  displays[0].width = 1920, displays[0].height = 1080;
  // Width and height are in reduced units while x is not scaled, so this display covers x from
  // 1920 up to and including 2879.
  displays[1].x = 1920, displays[1].width = 960, displays[1].height = 540, displays[1].scale = 2;
  displays[2].x = -1280, displays[2].width = 1280, displays[2].height = 1024;
  const std::vector<size_t> selected{1, 2};
  // The result is an index into `displays`, not into `selected`: display 1 comes first in the
  // selection and still gives 1.
  EXPECT_EQ(point_on_displays(displays, selected, 1920, 0), std::optional<size_t>(1));
  EXPECT_EQ(point_on_displays(displays, selected, 2879, 539), std::optional<size_t>(1));
  EXPECT_EQ(point_on_displays(displays, selected, 2880, 0), std::nullopt);  // reduced size ends the rectangle
  EXPECT_EQ(point_on_displays(displays, selected, 10, 10), std::nullopt);   // display 0 not selected
  EXPECT_EQ(point_on_displays(displays, selected, -1, 1023), std::optional<size_t>(2));

  // (1920, 0, 2): a move to (2880, 540) lands on (3840, 1080).
  auto steps = mouse_event_steps(mouse(0, 2880, 540), {1920, 0, 2});
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].x, 3840);
  EXPECT_EQ(steps[0].y, 1080);
}

}  // namespace
}  // namespace pemvo::rd_host
