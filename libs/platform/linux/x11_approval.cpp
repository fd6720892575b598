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
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "platform/approval_dialog.h"
#include "platform/thread_name.h"

namespace pemvo::platform {
namespace {

constexpr int kWidth = 460, kHeight = 170;
struct Rect {
  int x, y, w, h;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr Rect kYes{250, 120, 90, 32};
constexpr Rect kNo{350, 120, 90, 32};

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!r) return XCB_ATOM_NONE;
  const xcb_atom_t a = r->atom;
  std::free(r);
  return a;
}

// UTF-8 to UCS-2 code units for ImageText16 (characters outside the BMP are
// shown as '?').
std::vector<xcb_char2b_t> ucs2(const std::string& s) {
  std::vector<xcb_char2b_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t c = '?';
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 6 && i + 1 < s.size()) {
      c = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if ((b >> 4) == 14 && i + 2 < s.size()) {
      c = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if ((b >> 3) == 30) {
      len = 4;
    }
    i += len;
    out.push_back(xcb_char2b_t{static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF)});
  }
  return out;
}

class X11ApprovalBox : public ApprovalBox {
 public:
  X11ApprovalBox(xcb_connection_t* c, xcb_window_t w, std::chrono::milliseconds limit, std::string text,
                 std::function<void(bool)> on_answer)
      : c_(c), w_(w), text_(std::move(text)), on_answer_(std::move(on_answer)) {
    if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
    deadline_ = std::chrono::steady_clock::now() + limit;
    thread_ = std::thread([this] { run(); });
  }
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
  std::optional<bool> answer() const override {
    std::lock_guard lk(mu_);
    return answer_;
  }
  uint32_t window_id() const override { return w_; }

 private:
  void finish(bool yes) {
    {
      std::lock_guard lk(mu_);
      if (answer_) return;
      answer_ = yes;
    }
    xcb_destroy_window(c_, w_);
    xcb_flush(c_);
    if (!closing_.load() && on_answer_) on_answer_(yes);
  }

  void draw() {
    xcb_font_t font = xcb_generate_id(c_);
    const char* name = "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1";
    xcb_void_cookie_t ck = xcb_open_font_checked(c_, font, static_cast<uint16_t>(std::strlen(name)), name);
    if (xcb_generic_error_t* e = xcb_request_check(c_, ck)) {
      std::free(e);
      xcb_open_font(c_, font, 5, "fixed");
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_gcontext_t gc = xcb_generate_id(c_);
    uint32_t values[] = {screen->black_pixel, screen->white_pixel, font};
    xcb_create_gc(c_, gc, w_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
    int y = 30;
    size_t start = 0;
    while (start <= text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      auto line = ucs2(text_.substr(start, end - start));
      if (!line.empty()) {
        xcb_image_text_16(c_, static_cast<uint8_t>(std::min<size_t>(line.size(), 255)), w_, gc, 16,
                          static_cast<int16_t>(y), line.data());
      }
      y += 18;
      start = end + 1;
    }
    for (const auto& [r, label] : {std::pair{kYes, "Yes"}, std::pair{kNo, "No"}}) {
      xcb_rectangle_t rect{static_cast<int16_t>(r.x), static_cast<int16_t>(r.y), static_cast<uint16_t>(r.w),
                           static_cast<uint16_t>(r.h)};
      xcb_poly_rectangle(c_, w_, gc, 1, &rect);
      xcb_image_text_8(c_, static_cast<uint8_t>(std::strlen(label)), w_, gc, static_cast<int16_t>(r.x + 30),
                       static_cast<int16_t>(r.y + 20), label);
    }
    xcb_free_gc(c_, gc);
    xcb_close_font(c_, font);
    xcb_flush(c_);
  }

  void run() {
    set_current_thread_name("rd-approval");
    const xcb_atom_t wm_protocols = intern(c_, "WM_PROTOCOLS");
    const xcb_atom_t wm_delete = intern(c_, "WM_DELETE_WINDOW");
    const int fd = xcb_get_file_descriptor(c_);
    while (!answer() && !closing_.load()) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        const uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_EXPOSE) {
          draw();
        } else if (type == XCB_BUTTON_RELEASE) {
          auto* b = reinterpret_cast<xcb_button_release_event_t*>(ev);
          if (b->detail == 1 && kYes.contains(b->event_x, b->event_y)) finish(true);
          if (b->detail == 1 && kNo.contains(b->event_x, b->event_y)) finish(false);
        } else if (type == XCB_KEY_PRESS) {
          // Return, keypad Enter and Escape (keycodes 36, 104, 9 on the
          // usual evdev map) all refuse: No is the default button.
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
          if (k->detail == 36 || k->detail == 104 || k->detail == 9) finish(false);
        } else if (type == XCB_CLIENT_MESSAGE) {
          auto* m = reinterpret_cast<xcb_client_message_event_t*>(ev);
          if (m->type == wm_protocols && m->data.data32[0] == wm_delete) finish(false);
        } else if (type == XCB_DESTROY_NOTIFY) {
          finish(false);
        }
        std::free(ev);
      }
      if (answer() || closing_.load()) break;
      if (xcb_connection_has_error(c_)) {
        finish(false);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline_) {
        finish(false);
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
      pollfd fds[2] = {{fd, POLLIN, 0}, {pipe_[0], POLLIN, 0}};
      ::poll(fds, pipe_[0] >= 0 ? 2 : 1, static_cast<int>(std::min<int64_t>(left + 1, 1000)));
    }
    // Closed from the session (or answered): no window outlives the box.
    std::lock_guard lk(mu_);
    if (!answer_) {
      answer_ = false;
      xcb_destroy_window(c_, w_);
      xcb_flush(c_);
    }
  }

  xcb_connection_t* c_;
  xcb_window_t w_;
  std::string text_;
  std::function<void(bool)> on_answer_;
  std::chrono::steady_clock::time_point deadline_;
  int pipe_[2] = {-1, -1};
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;
  std::optional<bool> answer_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<ApprovalBox>> show_approval_box(const std::string& title, const std::string& text,
                                                             std::chrono::milliseconds limit,
                                                             std::function<void(bool)> on_answer) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return base::Error("no display for the approval box");
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return base::Error("cannot open the display for the approval box");
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
  const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                                      XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                                                      XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  const int16_t x = static_cast<int16_t>(std::max(0, (screen->width_in_pixels - kWidth) / 2));
  const int16_t y = static_cast<int16_t>(std::max(0, (screen->height_in_pixels - kHeight) / 2));
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, y, kWidth, kHeight, 1,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  const xcb_atom_t net_name = intern(c, "_NET_WM_NAME");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, utf8, 8, static_cast<uint32_t>(title.size()),
                      title.data());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, net_name, utf8, 8, static_cast<uint32_t>(title.size()),
                      title.data());
  const xcb_atom_t protocols = intern(c, "WM_PROTOCOLS");
  const xcb_atom_t del = intern(c, "WM_DELETE_WINDOW");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, protocols, XCB_ATOM_ATOM, 32, 1, &del);
  // Kept above other windows, as a system-modal question.
  const xcb_atom_t state = intern(c, "_NET_WM_STATE");
  const xcb_atom_t above = intern(c, "_NET_WM_STATE_ABOVE");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, state, XCB_ATOM_ATOM, 32, 1, &above);
  xcb_map_window(c, w);
  xcb_flush(c);
  return std::unique_ptr<ApprovalBox>(
      std::make_unique<X11ApprovalBox>(c, w, limit, text, std::move(on_answer)));
}

}  // namespace pemvo::platform
