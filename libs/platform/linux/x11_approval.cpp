// The approval box on X11: a small top-level window of our own with the
// question and two buttons, served by one thread with its own connection.
// The thread waits on the X connection and on a pipe, so closing the box
// from the session never waits for a person to answer it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <xcb/xcb.h>
#include "lazy_x11.h"
#include "x11_atom.h"

#include "base/unicode.h"
#include "platform/approval_dialog.h"
#include "platform/thread_name.h"
#include "platform/x11_connect.h"
#include "text_raster.h"

namespace pemvo::platform {
namespace {

constexpr int kWidth = 460, kHeight = 170;
struct Rect {
  int x, y, w, h;
  // Right and bottom edges are outside: kYes takes x from 250 to 339 and y from 120 to 151.
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr Rect kYes{250, 120, 90, 32};
constexpr Rect kNo{350, 120, 90, 32};
constexpr int kLineStep = 18;    // baseline to baseline
constexpr int kFontPixels = 14;  // fonts drawn on our side

// UTF-8 to code points; a malformed byte becomes U+FFFD.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto d = base::decode_utf8(s, i);
    out.push_back(d ? d->scalar : U'\uFFFD');
    // After a malformed byte decoding goes on at the very next one, so the valid text behind it is
    // kept.
    i += d ? d->length : 1;
  }
  return out;
}

// Code points to UCS-2 for ImageText16 (characters outside the BMP are
// shown as '?').
std::vector<xcb_char2b_t> ucs2(std::u32string_view s) {
  std::vector<xcb_char2b_t> out;
  for (char32_t c : s) {
    if (c > 0xFFFF) c = U'?';
    // High byte first, whatever the machine's order: U+6388 becomes 0x63, 0x88.
    out.push_back(xcb_char2b_t{static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)});
  }
  return out;
}

std::vector<std::u32string> split_lines(const std::string& text) {
  std::vector<std::u32string> lines;
  size_t start = 0;
  // With <=, the empty piece after a last newline counts as a line: "a\n" gives "a" and "", and an
  // empty text gives one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(code_points(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// How pixels of the root visual are laid out in a ZPixmap image, when it is
// the common 24-bit true colour in 32-bit units; else nothing (the text is
// then drawn with the core font).
struct PixelLayout {
  uint8_t depth = 0;
  bool lsb_first = true;
};
// Both the pixmap format and the root visual must fit, because put_text_image writes four bytes a
// pixel with the colours in fixed places.
std::optional<PixelLayout> true_colour_layout(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  bool bpp32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) bpp32 = f.data->bits_per_pixel == 32;
  }
  if (!bpp32) return std::nullopt;
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR || v.data->red_mask != 0xFF0000 ||
          v.data->green_mask != 0xFF00 || v.data->blue_mask != 0xFF)
        return std::nullopt;
      return PixelLayout{screen->root_depth, setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST};
    }
  }
  return std::nullopt;
}

// Owns the connection and the window. Its thread serves events until a click, a key, the deadline,
// a lost connection or the destructor ends the box; the first answer stands, and everything but
// Yes counts as No.
class X11ApprovalBox : public ApprovalBox {
 public:
  X11ApprovalBox(xcb_connection_t* c, xcb_window_t w, std::chrono::milliseconds limit, std::string text,
                 std::function<void(bool)> on_answer)
      : c_(c), w_(w), lines_(split_lines(text)), on_answer_(std::move(on_answer)) {
    // Without a pipe the box still closes, only later: run wakes at least once a second and looks
    // at closing_.
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    deadline_ = std::chrono::steady_clock::now() + limit;
    // Started last, since run uses the pipe and the deadline at once.
    thread_ = std::thread([this] { run(); });
  }
  // closing_ is set before the byte is written, so the woken thread sees it. The join comes before
  // the pipe and the connection are closed, as the thread uses both. on_answer must not destroy
  // the box: it runs on that thread, which cannot join itself.
  ~X11ApprovalBox() override {
    closing_.store(true);
    if (pipe_[1] >= 0) {
      const char b = 1;
      [[maybe_unused]] auto n = ::write(pipe_[1], &b, 1);
    }
    thread_.join();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    xcb_disconnect(c_);
  }
  // Empty while the question is open; may be called from any thread.
  std::optional<bool> answer() const override {
    std::lock_guard lk(mu_);
    return answer_;
  }
  uint32_t window_id() const override { return w_; }

 private:
  void finish(bool yes) {
    {
      std::lock_guard lk(mu_);
      // Later calls end here, such as the one for the DestroyNotify that our own
      // xcb_destroy_window brings about.
      if (answer_) return;
      answer_ = yes;
    }
    xcb_destroy_window(c_, w_);
    xcb_flush(c_);
    // Called with mu_ released, so the callback may call answer(). A box being closed by its owner
    // reports nothing.
    if (!closing_.load() && on_answer_) on_answer_(yes);
  }

  // The question, black on white, as an image drawn on our side: the area
  // above the buttons in strips small enough for any server's request size.
  void put_text_image(xcb_gcontext_t gc) {
    // The area is 116 rows high, sent as strips of 32, 32, 32 and 20; a full strip is 460 × 32 × 4
    // = 58880 bytes.
    constexpr int kArea = kYes.y - 4, kStrip = 32;
    std::vector<uint8_t> cover(static_cast<size_t>(kWidth) * kArea, 0);
    // Baselines run 30, 48, 66, 84, 102, so five lines fit; a sixth at 120 lies below the area and
    // is clipped.
    int baseline = 30;
    for (const auto& line : lines_) {
      raster_->draw_line(line, 16, baseline, cover, kWidth, kArea);
      baseline += kLineStep;
    }
    std::vector<uint8_t> strip(static_cast<size_t>(kWidth) * kStrip * 4);
    for (int top = 0; top < kArea; top += kStrip) {
      const int rows = std::min(kStrip, kArea - top);
      for (int i = 0; i < kWidth * rows; ++i) {
        // Coverage turned into grey: full ink 255 gives 0, black, and no ink gives 255, white.
        const auto g = static_cast<uint8_t>(255 - cover[static_cast<size_t>(top) * kWidth + i]);
        uint8_t* p = &strip[static_cast<size_t>(i) * 4];
        if (layout_->lsb_first) {
          p[0] = p[1] = p[2] = g;  // blue, green, red
          p[3] = 0;
        } else {
          p[0] = 0;
          p[1] = p[2] = p[3] = g;
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w_, gc, kWidth, static_cast<uint16_t>(rows), 0,
                    static_cast<int16_t>(top), 0, layout_->depth, static_cast<uint32_t>(kWidth * rows * 4),
                    strip.data());
    }
  }

  void draw() {
    xcb_font_t font = xcb_generate_id(c_);
    const char* name = "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1";
    xcb_void_cookie_t ck = xcb_open_font_checked(c_, font, static_cast<uint16_t>(std::strlen(name)), name);
    // The check waits for the server's reply, so it is known that the first open failed and the id
    // is free for the fallback font.
    if (xcb_generic_error_t* e = xcb_request_check(c_, ck)) {
      std::free(e);
      xcb_open_font(c_, font, 5, "fixed");
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_gcontext_t gc = xcb_generate_id(c_);
    // In the order of the mask bits, lowest first, as the protocol reads them: foreground,
    // background, font.
    uint32_t values[] = {screen->black_pixel, screen->white_pixel, font};
    xcb_create_gc(c_, gc, w_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
    if (raster_ && layout_) {
      put_text_image(gc);
    } else {
      int y = 30;
      for (const auto& text : lines_) {
        auto line = ucs2(text);
        if (!line.empty()) {
          // The request holds its length in one byte, so a longer line is cut at 255 characters.
          xcb_image_text_16(c_, static_cast<uint8_t>(std::min<size_t>(line.size(), 255)), w_, gc, 16,
                            static_cast<int16_t>(y), line.data());
        }
        // Empty lines move down too, which keeps the blank space between paragraphs.
        y += kLineStep;
      }
    }
    // The core font is enough for these ASCII labels; "Yes" starts at (280, 140), inside its
    // frame.
    for (const auto& [r, label] : {std::pair{kYes, "Yes"}, std::pair{kNo, "No"}}) {
      xcb_rectangle_t rect{static_cast<int16_t>(r.x), static_cast<int16_t>(r.y), static_cast<uint16_t>(r.w),
                           static_cast<uint16_t>(r.h)};
      xcb_poly_rectangle(c_, w_, gc, 1, &rect);
      xcb_image_text_8(c_, static_cast<uint8_t>(std::strlen(label)), w_, gc, static_cast<int16_t>(r.x + 30),
                       static_cast<int16_t>(r.y + 20), label);
    }
    // Font and context are made anew for each Expose, so they are given back each time.
    xcb_free_gc(c_, gc);
    xcb_close_font(c_, font);
    xcb_flush(c_);
  }

  void run() {
    set_current_thread_name("rd-approval");
    // Fonts are looked up here, off the session's thread: the first lookup
    // in a process reads the font configuration.
    layout_ = true_colour_layout(c_);
    if (layout_) {
      // All lines together, so that the fonts are chosen to cover every character in the box.
      std::u32string all;
      for (const auto& line : lines_) all += line;
      raster_ = TextRaster::open(all, kFontPixels);
    }
    const xcb_atom_t wm_protocols = intern_atom(c_, "WM_PROTOCOLS");
    const xcb_atom_t wm_delete = intern_atom(c_, "WM_DELETE_WINDOW");
    const int fd = xcb_get_file_descriptor(c_);
    while (!answer() && !closing_.load()) {
      // Emptied before each poll: events that xcb has already read, for instance while waiting for
      // the atoms, no longer make the descriptor readable.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        // The top bit marks events sent by another client, as a window manager's close request is;
        // without the mask they would match no type.
        const uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_EXPOSE) {
          draw();
        } else if (type == XCB_BUTTON_RELEASE) {
          auto* b = reinterpret_cast<xcb_button_release_event_t*>(ev);
          // Button 1 is the left one. The two areas do not overlap, so one click gives at most one
          // answer.
          if (b->detail == 1 && kYes.contains(b->event_x, b->event_y)) finish(true);
          if (b->detail == 1 && kNo.contains(b->event_x, b->event_y)) finish(false);
        } else if (type == XCB_KEY_PRESS) {
          // Return, keypad Enter and Escape (keycodes 36, 104, 9 on the
          // usual evdev map) all refuse: No is the default button.
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          if (k->detail == 36 || k->detail == 104 || k->detail == 9) finish(false);
        } else if (type == XCB_CLIENT_MESSAGE) {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
          // Closing the window from its frame is a refusal.
          if (m->type == wm_protocols && m->data.data32[0] == wm_delete) finish(false);
        } else if (type == XCB_DESTROY_NOTIFY) {
          finish(false);
        }
        std::free(ev);
      }
      // An answer may have come from the events just handled; without this look the thread would
      // still sleep in poll.
      if (answer() || closing_.load()) break;
      // A broken connection brings no more events, so nobody can answer any more.
      if (xcb_connection_has_error(c_)) {
        finish(false);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        finish(false);
        break;
      }
      // Rounded down, so poll gets one more: with 0.4 ms left this is 0, and a wait of 0 would
      // spin until the deadline. The 1000 ms cap makes closing_ and the connection be looked at
      // each second.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      // The pipe's byte is never read, since it comes only when the loop is about to end.
      pollfd fds[2] = {{fd, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      ::poll(fds, pipe_[0] >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left + 1, 1000)));
    }
    // Closed from the session (or answered): no window outlives the box.
    std::lock_guard lk(mu_);
    // Only a box closed by its owner gets here unanswered; it is set to No without calling
    // on_answer_.
    if (!answer_) {
      answer_ = false;
      xcb_destroy_window(c_, w_);
      xcb_flush(c_);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t w_;
  std::vector<std::u32string> lines_;
  std::unique_ptr<TextRaster> raster_;  // null: the core font draws the text
  // Like raster_, set and used by the box's thread alone, so it needs no lock.
  std::optional<PixelLayout> layout_;
  std::function<void(bool)> on_answer_;
  std::chrono::steady_clock::time_point deadline_;
  int pipe_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  // Guards answer_, which the box's thread writes and others read.
  mutable std::mutex mu_;
  std::optional<bool> answer_;
  std::thread thread_;
};

}  // namespace

// Builds the window on the caller's thread, then hands connection and window to the box, whose
// destructor disconnects. An error is returned when there is no display to ask on, and on_answer
// is then never called.
base::Result<std::unique_ptr<ApprovalBox>> show_approval_box(const std::string& title, const std::string& text,
                                                             std::chrono::milliseconds limit,
                                                             std::function<void(bool)> on_answer) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return base::Error("no display for the approval box");
  xcb_connection_t* c = connect_x_display(display).connection;
  if (c == nullptr) return base::Error("cannot open the display for the approval box");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  // Again in mask bit order. Structure events are asked for because run takes DestroyNotify as a
  // refusal.
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  // Centred: on a 1920 × 1080 screen the box goes to (730, 455). A screen smaller than the box
  // gives 0, not a negative place.
  const int16_t x = static_cast<int16_t>(std::max(0, (screen->width_in_pixels - kWidth) / 2));
  const int16_t y = static_cast<int16_t>(std::max(0, (screen->height_in_pixels - kHeight) / 2));
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, kWidth, kHeight, 1,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  const xcb_atom_t utf8 = intern_atom(c, "UTF8_STRING");
  const xcb_atom_t net_name = intern_atom(c, "_NET_WM_NAME");
  // Set under both names, as newer window managers read _NET_WM_NAME and older ones WM_NAME.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, utf8, 8, static_cast<uint32_t>(title.size()),
                      title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_name, utf8, 8, static_cast<uint32_t>(title.size()),
                      title.data());
  // Listing WM_DELETE_WINDOW makes the window manager send a message on close, which run answers
  // with No, rather than cut the connection.
  const xcb_atom_t protocols = intern_atom(c, "WM_PROTOCOLS");
  const xcb_atom_t del = intern_atom(c, "WM_DELETE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &del);
  // Kept above other windows, as a system-modal question.
  const xcb_atom_t state = intern_atom(c, "_NET_WM_STATE");
  const xcb_atom_t above = intern_atom(c, "_NET_WM_STATE_ABOVE");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &above);
  // Mapped only after the properties are set, because the window manager reads them when the
  // window appears.
  xcb_map_window(c, w);
  xcb_flush(c);
  return std::unique_ptr<ApprovalBox>(
      std::make_unique<X11ApprovalBox>(c, w, limit, text, std::move(on_answer)));
}

}  // namespace pemvo::platform
