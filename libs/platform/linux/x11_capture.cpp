// X11 screen capture over XCB: MIT-SHM + DAMAGE for the change-reporting
// capturer, GetImage for the full-copy one, RandR monitors for both.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include "lazy_x11.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/screen_capture.h"
#include "platform/x11_connect.h"

namespace pemvo::platform {
namespace {

using base::Error;
using base::Result;

// Deletes through free(), because xcb hands out replies allocated with malloc; XReply below uses
// it so that an early return still frees the reply.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter<T>>;

// One client connection with the facts every capture needs.
class XConnection {
 public:
  // Closing the connection also makes the server drop what this client still holds there, and it
  // invalidates the setup data that screen_ points into.
  ~XConnection() {
    if (c_ != nullptr) xcb_disconnect(c_);
  }

  static Result<std::unique_ptr<XConnection>> open(const ScreenSource& source) {
    auto conn = std::unique_ptr<XConnection>(new XConnection());
    const XConnectResult x = connect_x_display(source.display);
    if (x.connection == nullptr) {
      return Error(fmt::format("cannot connect to X display {} (xcb error {})",
                               source.display.empty() ? "from DISPLAY" : source.display, x.error));
    }
    // From here the object owns the connection, so each early return below disconnects through the
    // destructor.
    conn->c_ = x.connection;
    const int screen_num = x.screen_number;
    const xcb_setup_t* setup = xcb_get_setup(conn->c_);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Roots form a list that can only be walked step by step. With two roots, screen number 1
    // takes one step and leaves rem at 1; screen number 2 takes two steps, leaves rem at 0 and is
    // reported as missing.
    for (int i = 0; i < screen_num && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return Error(fmt::format("X display has no screen {}", screen_num));
    // Points into the setup block held by the connection, so it is valid for as long as c_ is open
    // and is not freed here.
    conn->screen_ = it.data;
    PEMVO_CHECK(conn->detect_pixel_order());
    return conn;
  }

  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  const xcb_screen_t* screen() const { return screen_; }
  bool bgra() const { return bgra_; }

  // Picks the error for a failed request. A broken connection also shows up as a missing reply, so
  // it is checked first and replaces the caller's text, which would otherwise blame the wrong
  // step.
  Error lost_or(std::string what) const {
    if (int err = xcb_connection_has_error(c_); err != 0) {
      return Error(fmt::format("X server connection lost (xcb error {})", err));
    }
    return Error(std::move(what));
  }

  // `with_names` false leaves every name empty and saves a round trip.
  Result<std::vector<MonitorInfo>> monitors(bool with_names = true) const {
    std::vector<MonitorInfo> out;
    if (!have_monitors_) {
      // The server's RandR version stays what it is for the connection's life.
      bool have = false;
      // The extension data belongs to xcb's own cache and must not be freed, which is why it is
      // not wrapped in XReply.
      const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c_, &xcb_randr_id);
      if (randr != nullptr && randr->present) {
        XReply<xcb_randr_query_version_reply_t> ver(
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
        if (!ver) return lost_or("RandR version query failed");
        // GetMonitors arrived with RandR 1.5, so 1.4 gives false and takes the whole-screen path,
        // while 1.5 and 2.0 give true.
        have = ver->major_version > 1 || (ver->major_version == 1 && ver->minor_version >= 5);
      }
      // Stored only after a successful query. A failed one returns earlier and leaves the value
      // unset, so the next call asks again.
      have_monitors_ = have;
    }
    if (*have_monitors_) {
      // The last argument asks for active monitors only.
      XReply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root(), 1), nullptr));
      if (!reply) return lost_or("RandR GetMonitors failed");
      std::vector<xcb_get_atom_name_cookie_t> names;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        MonitorInfo info;
        info.x = m->x;
        info.y = m->y;
        info.width = m->width;
        info.height = m->height;
        info.primary = m->primary != 0;
        out.push_back(info);
        // Only sends the request. The replies are collected after the loop, so the names of
        // several monitors cost about one round trip together instead of one each.
        if (with_names) names.push_back(xcb_get_atom_name(c_, m->name));
      }
      // names was filled in step with out, so index i means the same monitor in both. A name whose
      // reply fails stays empty and does not fail the listing.
      for (size_t i = 0; i < names.size(); ++i) {
        XReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(c_, names[i], nullptr));
        if (name) {
          out[i].name.assign(xcb_get_atom_name_name(name.get()),
                             xcb_get_atom_name_name_length(name.get()));
        }
      }
    }
    // Reached without RandR 1.5 and also when the server reports no active monitor, so a
    // successful result holds at least one entry and index 0 exists.
    if (out.empty()) {
      // No RandR monitor list: the whole screen is the one monitor.
      MonitorInfo info;
      info.width = screen_->width_in_pixels;
      info.height = screen_->height_in_pixels;
      info.primary = true;
      out.push_back(info);
    }
    // The fallback uses setup data already in memory and missing names are tolerated, so a dead
    // connection could get this far looking like a good answer.
    if (xcb_connection_has_error(c_) != 0) return lost_or("");
    return out;
  }

  // Position and size of monitor `index`; its name is left empty.
  Result<MonitorInfo> monitor(uint32_t index) const {
    PEMVO_TRY(auto list, monitors(false));
    // Indexes count from 0, so with two monitors 2 is refused. The list is fetched anew on each
    // call, so an index that worked before can fail once a monitor is unplugged.
    if (index >= list.size()) return Error(fmt::format("沒有第 {} 個螢幕", index));
    return list[index];
  }

 private:
  XConnection() = default;

  // Captures come back as 32-bit Z-pixmap rows of the root window's visual;
  // which byte holds red depends on the visual's masks and the server's byte order.
  Result<void> detect_pixel_order() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const xcb_visualtype_t* visual = nullptr;
    uint8_t depth = 0;
    // The break further in leaves only the inner loop; the visual == nullptr test is what ends
    // this one once the root visual is found.
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0 && visual == nullptr;
         xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == screen_->root_visual) {
          visual = v.data;
          depth = d.data->depth;
          break;
        }
      }
    }
    if (visual == nullptr) return Error("X root visual not found");
    uint8_t bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
      // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits. The capture
      // code counts four bytes per pixel, so it is the storage size that has to be 32.
      if (f.data->depth == depth) bpp = f.data->bits_per_pixel;
    }
    if (bpp != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      return Error(fmt::format("unsupported X pixel format: depth {} with {} bits per pixel, "
                               "byte order {}",
                               depth, bpp, setup->image_byte_order));
    }
    // With the low byte first, a pixel 0x00RRGGBB lies in memory as BB GG RR 00, so a red mask of
    // 0xff0000 means blue comes first. A red mask of 0xff puts red in the first byte instead.
    if (visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 && visual->blue_mask == 0xff) {
      bgra_ = true;
    } else if (visual->red_mask == 0xff && visual->green_mask == 0xff00 &&
               visual->blue_mask == 0xff0000) {
      bgra_ = false;
    } else {
      return Error(fmt::format("unsupported X visual masks {:#x}/{:#x}/{:#x}", visual->red_mask,
                               visual->green_mask, visual->blue_mask));
    }
    return {};
  }

  xcb_connection_t* c_ = nullptr;
  const xcb_screen_t* screen_ = nullptr;
  bool bgra_ = true;
  mutable std::optional<bool> have_monitors_;
};

// Treats both rectangles as half-open, so touching edges do not count: an area covering x 0 to 100
// misses a monitor that starts at x = 100. The sums are done in 64 bits so that position plus size
// cannot wrap.
bool intersects(const xcb_rectangle_t& r, const MonitorInfo& m) {
  const int64_t ax0 = r.x, ay0 = r.y, ax1 = ax0 + r.width, ay1 = ay0 + r.height;
  const int64_t bx0 = m.x, by0 = m.y, bx1 = bx0 + m.width, by1 = by0 + m.height;
  return ax0 < bx1 && bx0 < ax1 && ay0 < by1 && by0 < ay1;
}

// A System V shared-memory segment attached both here and in the X server.
class ShmSegment {
 public:
  ~ShmSegment() { release(); }

  // Replaces any earlier segment. On failure the object ends up empty with size() at 0, so a later
  // size comparison in capture() asks for a new one.
  Result<void> allocate(const XConnection& x, size_t size) {
    release();
    c_ = x.c();
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return Error::from_errno(errno).context("shmget");
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      // Saved first because shmctl may overwrite errno.
      int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      return Error::from_errno(err).context("shmat");
    }
    addr_ = static_cast<uint8_t*>(addr);
    size_ = size;
    seg_ = xcb_generate_id(c_);
    // The checked form waits for the server's verdict. The id must not be removed before the
    // server has attached, so this wait has to come before the IPC_RMID below.
    xcb_generic_error_t* err = xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, id, 0));
    // Once both sides are attached the id can go; the segment lives until
    // the last detach, so neither a crash here nor in the server leaks it.
    shmctl(id, IPC_RMID, nullptr);
    // A lost connection can leave err null, so the connection state is tested as well.
    if (err != nullptr || xcb_connection_has_error(c_) != 0) {
      uint8_t code = err != nullptr ? err->error_code : 0;
      std::free(err);
      // The server did not attach this id, so it is cleared to keep release() from sending a
      // detach for it; release() then only undoes the local mapping.
      seg_ = 0;
      release();
      return x.lost_or(fmt::format("MIT-SHM attach refused (X error {})", code));
    }
    return {};
  }

  // Can be called repeatedly, since each part is cleared once it is undone. The detach is sent
  // only over a working connection; the local mapping is dropped in either case.
  void release() {
    if (seg_ != 0 && c_ != nullptr && xcb_connection_has_error(c_) == 0) {
      xcb_shm_detach(c_, seg_);
      xcb_flush(c_);
    }
    seg_ = 0;
    if (addr_ != nullptr) shmdt(addr_);
    addr_ = nullptr;
    size_ = 0;
  }

  xcb_shm_seg_t seg() const { return seg_; }
  const uint8_t* data() const { return addr_; }
  size_t size() const { return size_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  uint8_t* addr_ = nullptr;
  size_t size_ = 0;
};

// Keeps one picture and refreshes only the rows that were drawn on. wait_for_change() turns damage
// events into the row span dirty_, and next_kept_frame() takes that span and has capture() copy it
// into picture_. init() must succeed before any frame is requested.
class ChangeCapturer final : public ScreenCapturer {
 public:
  ChangeCapturer(std::unique_ptr<XConnection> x, uint32_t index)
      : x_(std::move(x)), index_(index) {}
  ~ChangeCapturer() override {
    // Server objects are given back while the connection is still open; x_ closes it only after
    // this body, when the members are destroyed.
    shm_.release();
    if (damage_ != 0 && xcb_connection_has_error(x_->c()) == 0) {
      xcb_damage_destroy(x_->c(), damage_);
      xcb_flush(x_->c());
    }
  }

  Result<void> init() {
    xcb_connection_t* c = x_->c();
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm == nullptr || !shm->present) return x_->lost_or("X server has no MIT-SHM");
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage == nullptr || !damage->present) return x_->lost_or("X server has no DAMAGE");
    // The server assigns each extension its event numbers at run time, so the code to compare with
    // is this base plus the event's offset.
    damage_event_ = damage->first_event + XCB_DAMAGE_NOTIFY;
    XReply<xcb_shm_query_version_reply_t> sv(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    if (!sv) return x_->lost_or("MIT-SHM version query failed");
    // The damage extension must be told which version we speak before use.
    XReply<xcb_damage_query_version_reply_t> dv(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!dv) return x_->lost_or("DAMAGE version query failed");
    // The buffer size and the clipping in note_damage() both depend on monitor_, so it is set
    // before the segment is allocated and before damage can be reported.
    PEMVO_TRY(monitor_, x_->monitor(index_));
    PEMVO_CHECK(shm_.allocate(*x_, frame_bytes(monitor_)));
    damage_ = xcb_generate_id(c);
    // The damage object watches the root window, so drawing on other monitors is reported too and
    // note_damage() filters it. Raw rectangles give the area of each drawing operation, which is
    // what allows partial copies.
    xcb_generic_error_t* err = xcb_request_check(
        c, xcb_damage_create_checked(c, damage_, x_->root(),
                                     XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES));
    if (err != nullptr) {
      std::free(err);
      // Keeps the destructor from destroying a damage object that the server refused to create.
      damage_ = 0;
      return x_->lost_or("DAMAGE create refused");
    }
    return {};
  }

  CaptureKind kind() const override { return CaptureKind::kChangeReporting; }
  uint32_t display_index() const override { return index_; }

  Result<std::optional<CapturedFrame>> next_frame(std::chrono::milliseconds timeout) override {
    return copy_of_next_kept_frame(timeout);
  }

  // Does not consume the change: dirty_ stays set until next_kept_frame() takes it, so repeated
  // calls keep answering true. Before the first picture it is true at once. A timeout of zero
  // still drains the queued events once.
  Result<bool> wait_for_change(std::chrono::milliseconds timeout) override {
    if (first_) return true;
    xcb_connection_t* c = x_->c();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Drains the queue before sleeping. Events that xcb has already read from the socket no
      // longer make the descriptor readable, so poll() could sleep although a change is waiting.
      // Draining also merges a burst of reports into one span.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        // The top bit only marks events sent by another client, so it is masked off before the
        // comparison.
        if ((ev->response_type & 0x7f) == damage_event_) {
          note_damage(reinterpret_cast<xcb_damage_notify_event_t*>(ev)->area);
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(c) != 0) return x_->lost_or("");
      if (dirty_) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
      // The cast rounds down, so 0.4 ms left would become a timeout of 0 and the loop would spin;
      // adding 1 makes it sleep for 1 ms. A signal just starts another round with the time that
      // remains.
      int n = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno != EINTR) return Error::from_errno(errno).context("poll X connection");
    }
  }

  // Returns a pointer into picture_, whose contents the next capture overwrites, or null when
  // nothing changed within the timeout.
  Result<const CapturedFrame*> next_kept_frame(std::chrono::milliseconds timeout) override {
    if (first_) {
      first_ = false;
      // A new damage object starts with the whole window damaged; that
      // report is already in the queue (init made a round trip) and this
      // picture covers it.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(x_->c())) std::free(ev);
      PEMVO_CHECK(capture(std::nullopt));
      return &picture_;
    }
    PEMVO_TRY(const bool changed, wait_for_change(timeout));
    if (!changed) return static_cast<const CapturedFrame*>(nullptr);
    // The span is taken and cleared before the copy. Damage events that arrive during the requests
    // in capture() wait in xcb's queue and are counted by the next wait_for_change().
    const RowSpan rows = *dirty_;
    dirty_.reset();
    PEMVO_CHECK(capture(rows));
    return &picture_;
  }

 private:
  static size_t frame_bytes(const MonitorInfo& m) {
    // The cast comes first so that the whole product is computed in size_t.
    return static_cast<size_t>(m.width) * m.height * 4;
  }

  // Widens the rows to copy at the next capture by a drawn rectangle (root
  // coordinates) that reaches into the monitor.
  void note_damage(const xcb_rectangle_t& area) {
    if (!intersects(area, monitor_)) return;
    // Clips to the monitor and makes the rows relative to it. For a monitor at y = 1080 with
    // height 1080, an area at y = 1000 of height 200 gives top -80, raised to 0, and end 120.
    const int64_t top = std::max<int64_t>(int64_t{area.y} - monitor_.y, 0);
    const int64_t end = std::min<int64_t>(int64_t{area.y} + area.height - monitor_.y, monitor_.height);
    RowSpan rows{static_cast<uint64_t>(top), static_cast<uint64_t>(end)};
    // One span covers all damage, gaps included: rows 0 to 120 joined with 500 to 600 become 0 to
    // 600.
    if (dirty_) rows = {std::min(rows.first, dirty_->first), std::max(rows.end, dirty_->end)};
    dirty_ = rows;
  }

  // Brings `picture_` up to date: the rows in `rows` when the monitor kept
  // its place and size, else all of it. Only those rows cross from the
  // server, which matters at 1080p and above where a whole copy costs the
  // server and us milliseconds per picture.
  Result<void> capture(std::optional<RowSpan> rows) {
    xcb_connection_t* c = x_->c();
    // The monitor may have moved or changed size since the last picture.
    PEMVO_TRY(auto now, x_->monitor(index_));
    // The old rows can be kept only if they show the same part of the screen. The size test on
    // picture_ also forces a whole copy when no picture has been stored yet.
    const bool same_place = now.x == monitor_.x && now.y == monitor_.y &&
                            now.width == monitor_.width && now.height == monitor_.height &&
                            picture_.data.size() == frame_bytes(now);
    // Only the byte count matters for the buffer. Turning 1920x1080 into 1080x1920 keeps 8,294,400
    // bytes and the segment, while same_place is false and the whole picture is copied.
    if (frame_bytes(now) != shm_.size()) PEMVO_CHECK(shm_.allocate(*x_, frame_bytes(now)));
    monitor_ = now;
    if (!same_place) rows.reset();
    const RowSpan band = rows.value_or(RowSpan{0, now.height});
    // Everything drawn up to this request is in the picture; start a new
    // damage period before copying so nothing drawn during the copy is missed.
    xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
    if (band.end > band.first) {
      xcb_generic_error_t* err = nullptr;
      // The reply is what tells us that the server has finished writing the pixels, so the segment
      // must not be read before it. The request uses root coordinates, hence the monitor's
      // position is added to the band's first row.
      XReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          c,
          xcb_shm_get_image(c, x_->root(), static_cast<int16_t>(monitor_.x),
                            static_cast<int16_t>(monitor_.y + static_cast<int64_t>(band.first)),
                            static_cast<uint16_t>(monitor_.width),
                            static_cast<uint16_t>(band.end - band.first), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, shm_.seg(), 0),
          &err));
      if (!reply) {
        uint8_t code = err != nullptr ? err->error_code : 0;
        std::free(err);
        return x_->lost_or(fmt::format("MIT-SHM GetImage failed (X error {})", code));
      }
    }
    const size_t row_bytes = static_cast<size_t>(monitor_.width) * 4;
    picture_.width = monitor_.width;
    picture_.height = monitor_.height;
    picture_.bgra = x_->bgra();
    picture_.data.resize(frame_bytes(monitor_));
    // The server writes the band at the start of the segment, whatever its position in the
    // picture. At width 1920 a row has 7,680 bytes, so band 100 to 150 copies 384,000 bytes to
    // offset 768,000. Rows outside the band keep their earlier pixels.
    std::memcpy(picture_.data.data() + band.first * row_bytes, shm_.data(),
                (band.end - band.first) * row_bytes);
    // Left empty when the whole picture was copied, including when a moved or resized monitor
    // cancelled the requested rows.
    picture_.changed_rows = rows;
    return {};
  }

  // Declared before shm_ so that it is destroyed after it; the segment's destructor still uses the
  // connection.
  std::unique_ptr<XConnection> x_;
  uint32_t index_;
  // Place and size as of the latest capture; damage is clipped against these values until the next
  // capture looks them up again.
  MonitorInfo monitor_;
  ShmSegment shm_;
  CapturedFrame picture_;
  std::optional<RowSpan> dirty_;  // rows drawn on since the last capture
  xcb_damage_damage_t damage_ = 0;
  uint8_t damage_event_ = 0;
  bool first_ = true;
};

// Connects on the first next_frame() call, so constructing it cannot report a display error. It
// keeps no picture between calls and ignores the timeout: a call yields a new full frame or an
// error, not an empty result.
class FullCopyCapturer final : public ScreenCapturer {
 public:
  FullCopyCapturer(ScreenSource source, uint32_t index)
      : source_(std::move(source)), index_(index) {}

  CaptureKind kind() const override { return CaptureKind::kFullCopy; }
  uint32_t display_index() const override { return index_; }

  Result<std::optional<CapturedFrame>> next_frame(std::chrono::milliseconds) override {
    // A broken connection is dropped so the next call starts afresh, as a
    // new desktop session may have come up meanwhile.
    if (x_ && xcb_connection_has_error(x_->c()) != 0) x_.reset();
    if (!x_) {
      PEMVO_TRY(x_, XConnection::open(source_));
    }
    // An error with the connection intact, such as an index that is out of range, keeps the
    // connection for the next attempt.
    auto frame = capture();
    if (!frame.ok()) return std::move(frame).error();
    return std::optional<CapturedFrame>(std::move(frame).value());
  }

 private:
  Result<CapturedFrame> capture() {
    // Looked up for each frame, so a moved or resized monitor is followed without reconnecting.
    PEMVO_TRY(auto m, x_->monitor(index_));
    xcb_connection_t* c = x_->c();
    xcb_generic_error_t* err = nullptr;
    XReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x_->root(), static_cast<int16_t>(m.x),
                      static_cast<int16_t>(m.y), static_cast<uint16_t>(m.width),
                      static_cast<uint16_t>(m.height), ~0u),
        &err));
    if (!reply) {
      uint8_t code = err != nullptr ? err->error_code : 0;
      std::free(err);
      return x_->lost_or(fmt::format("GetImage failed (X error {})", code));
    }
    const size_t want = static_cast<size_t>(m.width) * m.height * 4;
    const int len = xcb_get_image_data_length(reply.get());
    // The copy below reads exactly want bytes, so a reply of another length is refused; 1920x1080
    // must give 8,294,400. The negative case is tested before the cast, which would turn it into a
    // huge number.
    if (len < 0 || static_cast<size_t>(len) != want) {
      return Error(fmt::format("GetImage returned {} bytes, expected {}", len, want));
    }
    CapturedFrame frame;
    frame.width = m.width;
    frame.height = m.height;
    frame.bgra = x_->bgra();
    const uint8_t* p = xcb_get_image_data(reply.get());
    // Copied because the reply's memory is freed when this function returns.
    frame.data.assign(p, p + want);
    return frame;
  }

  ScreenSource source_;
  uint32_t index_;
  std::unique_ptr<XConnection> x_;
};

}  // namespace

// Uses a connection for this one call and closes it on return. The result holds copied values
// only, so it stays valid afterwards.
Result<std::vector<MonitorInfo>> list_monitors(const ScreenSource& source) {
  PEMVO_TRY(auto x, XConnection::open(source));
  return x->monitors();
}

namespace {

// Keeps its connection between calls, which saves reconnecting when the list is polled. A
// connection found broken is dropped and replaced on a later call.
class X11MonitorLister final : public MonitorLister {
 public:
  explicit X11MonitorLister(ScreenSource source) : source_(std::move(source)) {}

  Result<std::vector<MonitorInfo>> list() override {
    // Held across the server round trips too, because x_ may be replaced during the call; a second
    // caller waits for the first to finish.
    std::lock_guard lk(mu_);
    if (x_ && xcb_connection_has_error(x_->c()) != 0) x_.reset();
    if (!x_) {
      PEMVO_TRY(auto x, XConnection::open(source_));
      x_ = std::move(x);
    }
    auto out = x_->monitors();
    // Drops a connection that broke during the call, so its resources are freed now. Other errors
    // keep it.
    if (!out.ok() && xcb_connection_has_error(x_->c()) != 0) x_.reset();
    return out;
  }

 private:
  ScreenSource source_;
  std::mutex mu_;
  std::unique_ptr<XConnection> x_;
};

}  // namespace

std::unique_ptr<MonitorLister> open_monitor_lister(const ScreenSource& source) {
  return std::make_unique<X11MonitorLister>(source);
}

Result<std::unique_ptr<ScreenCapturer>> open_change_capturer(const ScreenSource& source,
                                                             uint32_t index) {
  PEMVO_TRY(auto x, XConnection::open(source));
  auto cap = std::make_unique<ChangeCapturer>(std::move(x), index);
  // On failure cap is destroyed here, which gives back whatever init() had set up by then.
  PEMVO_CHECK(cap->init());
  return std::unique_ptr<ScreenCapturer>(std::move(cap));
}

std::unique_ptr<ScreenCapturer> open_full_copy_capturer(const ScreenSource& source,
                                                        uint32_t index) {
  // No display is contacted yet; a bad display or index shows up as an error from next_frame().
  return std::make_unique<FullCopyCapturer>(source, index);
}

}  // namespace pemvo::platform
