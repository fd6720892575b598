// The CLIPBOARD selection through its own X connection and hidden window. An
// event thread answers requests for the text we own (large texts in INCR
// steps) and collects the answers to our own reads.
#include <poll.h>
#include <xcb/xcb.h>
#include "lazy_x11.h"
#include "x11_atom.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/thread_name.h"
#include "platform/x11_connect.h"

namespace pemvo::platform {

namespace {

using namespace std::chrono_literals;

// Texts above this size are handed over in INCR steps of this size.
constexpr size_t kChunk = 262144;
// A read that makes no progress for this long is given up.
constexpr auto kReadStall = 2s;

// Latin-1 to UTF-8 (for owners that answer STRING).
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (ch < 0x80) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
      out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

// Callers use get_text() and set_text() while the event thread runs run() and its handlers. They
// share owned_, dead_ and read_ under m_, and cv_ tells a waiting reader about progress. Server
// round trips are made without holding m_. There is a single read_ slot, so reads must not
// overlap. The object owns the connection it is given.
class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(xcb_connection_t* c, xcb_window_t root, std::optional<std::chrono::milliseconds> read_limit)
      : c_(c), read_limit_(read_limit) {
    clipboard_ = intern_atom(c, "CLIPBOARD");
    utf8_ = intern_atom(c, "UTF8_STRING");
    targets_ = intern_atom(c, "TARGETS");
    incr_ = intern_atom(c, "INCR");
    text_ = intern_atom(c, "TEXT");
    timestamp_ = intern_atom(c, "TIMESTAMP");
    property_ = intern_atom(c, "PEMVO_CLIPBOARD");
    wake_ = intern_atom(c, "PEMVO_WAKE");
    win_ = xcb_generate_id(c);
    // Property events on our own window announce the chunks of an incremental read, so
    // on_property() depends on this mask.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win_, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    // Started last: the handlers use the atoms and win_ without a lock, so these must be set
    // before the thread runs and stay unchanged.
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    // The event thread sleeps in xcb_wait_for_event(), so it is woken by a message to our own
    // window. It must be joined before the disconnect because it still uses c_; if it has already
    // ended, the join returns at once.
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win_;
    ev.type = wake_;
    xcb_send_event(c_, 0, win_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
    thread_.join();
    xcb_disconnect(c_);
  }

  // Asks the current owner for UTF-8 and waits while the event thread fills read_. Gives no text
  // when the owner refuses, stalls or runs past read_limit_, or when the connection dies.
  std::optional<std::string> get_text() override {
    std::unique_lock lock(m_);
    if (owned_) return *owned_;  // our own text: no round trip through the server
    if (dead_) return std::nullopt;
    // Reset and marked active before the request goes out, since the handlers ignore answers when
    // no read is active.
    read_ = Read{};
    read_.active = true;
    read_.target = utf8_;
    lock.unlock();
    xcb_convert_selection(c_, win_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    lock.lock();
    const auto start = std::chrono::steady_clock::now();
    auto progress = read_.progress;
    for (;;) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kReadStall);
      if (read_limit_) {
        const auto left = *read_limit_ - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start);
        if (left.count() <= 0) break;  // an owner that trickles never holds us past the limit
        wait = std::min(wait, left);
      }
      // Chunks wake this wait but do not end it, so progress is judged once per window. If the
      // only chunk comes at 0.1 s, the window ending at 2 s sees a change and the one ending at 4
      // s sees none and gives up.
      if (cv_.wait_for(lock, wait, [&] { return read_.done || dead_; })) break;
      if (read_.progress == progress) break;  // stalled
      progress = read_.progress;
    }
    const bool ok = read_.done && read_.ok;
    // From now on the handlers drop late answers instead of adding to a read nobody waits for.
    read_.active = false;
    if (!ok) return std::nullopt;
    return std::move(read_.data);
  }

  bool lost() const override {
    if (xcb_connection_has_error(c_) != 0) return true;
    {
      std::lock_guard lock(m_);
      if (dead_) return true;
    }
    // The server's end closed, before the event thread has read that far.
    pollfd p{xcb_get_file_descriptor(c_), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  base::Status set_text(std::string text) override {
    {
      std::lock_guard lock(m_);
      if (dead_) return base::Error("剪貼簿的 X 連線已經斷了");
      // Stored before ownership is claimed, so a request that arrives right after the claim
      // already finds the text.
      owned_ = std::make_shared<const std::string>(std::move(text));
    }
    xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
    // Claiming a selection has no reply, so the owner is queried to see whether it worked. A
    // missing reply counts as failure, and the stored text is dropped again so that get_text()
    // does not return it as ours.
    auto* r = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    const bool mine = r && r->owner == win_;
    free(r);
    if (!mine) {
      std::lock_guard lock(m_);
      owned_.reset();
      return base::Error("拿不到 X 剪貼簿的擁有權");
    }
    return {};
  }

 private:
  // State of the one read in flight. progress counts the INCR announcement and each chunk, and
  // get_text() compares it to tell a slow owner from a stalled one.
  struct Read {
    bool active = false;
    bool incr = false;
    bool done = false;
    bool ok = false;
    xcb_atom_t target = XCB_ATOM_NONE;
    uint64_t progress = 0;
    std::string data;
  };
  // One incremental transfer to another client, identified by window and property. It shares the
  // text, so set_text() or a lost selection can replace owned_ while the old text is still being
  // delivered.
  struct Outgoing {
    xcb_window_t window;
    xcb_atom_t property;
    xcb_atom_t type;
    std::shared_ptr<const std::string> text;
    size_t offset = 0;
  };

  void run() {
    set_current_thread_name("rd-clipboard-x");
    for (;;) {
      xcb_generic_event_t* e = xcb_wait_for_event(c_);
      if (!e) {
        // No event means the connection is gone. dead_ is set under the lock and announced, so a
        // waiting get_text() returns now instead of sitting out its stall time.
        std::lock_guard lock(m_);
        dead_ = true;
        cv_.notify_all();
        return;
      }
      // Selection answers are sent by other clients with SendEvent, which sets the top bit;
      // without the mask they would match no case below.
      const uint8_t type = e->response_type & 0x7F;
      bool stop = false;
      switch (type) {
        case XCB_SELECTION_REQUEST:
          serve(*reinterpret_cast<xcb_selection_request_event_t*>(e));
          break;
        case XCB_SELECTION_NOTIFY:
          on_selection_notify(*reinterpret_cast<xcb_selection_notify_event_t*>(e));
          break;
        case XCB_PROPERTY_NOTIFY:
          on_property(*reinterpret_cast<xcb_property_notify_event_t*>(e));
          break;
        case XCB_SELECTION_CLEAR: {
          // Another client took the clipboard, so the next get_text() has to ask the server
          // instead of returning our text.
          std::lock_guard lock(m_);
          owned_.reset();
          break;
        }
        case XCB_CLIENT_MESSAGE:
          stop = reinterpret_cast<xcb_client_message_event_t*>(e)->type == wake_;
          break;
        default:
          break;
      }
      free(e);
      if (stop) return;
    }
  }

  // Tells the requestor that its answer is ready, or that it was refused when property is
  // XCB_ATOM_NONE. The property must be written first, as the requestor reads it on receiving this
  // event.
  void notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t ev{};
    ev.response_type = XCB_SELECTION_NOTIFY;
    ev.time = req.time;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.property = property;
    xcb_send_event(c_, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

  void serve(const xcb_selection_request_event_t& req) {
    std::shared_ptr<const std::string> text;
    {
      std::lock_guard lock(m_);
      // Takes a shared reference, so the rest can run without the lock even if set_text() replaces
      // the text meanwhile.
      text = owned_;
    }
    // Older clients may leave the property unset; by convention the target's name is then used as
    // the property.
    const xcb_atom_t property = req.property == XCB_ATOM_NONE ? req.target : req.property;
    if (!text || req.selection != clipboard_) return notify(req, XCB_ATOM_NONE);
    if (req.target == targets_) {
      const xcb_atom_t list[] = {targets_, utf8_, XCB_ATOM_STRING, text_, timestamp_};
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_ATOM, 32, 5, list);
      return notify(req, property);
    }
    if (req.target == timestamp_) {
      const uint32_t zero = 0;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, XCB_ATOM_INTEGER, 32, 1, &zero);
      return notify(req, property);
    }
    if (req.target != utf8_ && req.target != XCB_ATOM_STRING && req.target != text_) {
      return notify(req, XCB_ATOM_NONE);
    }
    // TEXT leaves the encoding to the owner, so it is answered as UTF8_STRING, and the property's
    // type tells the requestor which one it got.
    const xcb_atom_t type = req.target == XCB_ATOM_STRING ? xcb_atom_t{XCB_ATOM_STRING} : utf8_;
    // A text of exactly 262,144 bytes still goes out in one piece; one byte more starts the
    // incremental path.
    if (text->size() <= kChunk) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, type, 8,
                          static_cast<uint32_t>(text->size()), text->data());
      return notify(req, property);
    }
    // Incremental: announce the size, then one chunk each time the requestor
    // deletes the property, and an empty chunk at the end.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    // Lets us see the requestor delete the property, which is the signal for each next chunk. It
    // is set before the property is written so that the first deletion is not missed. Event masks
    // are kept per client, so the requestor's own selection is unaffected.
    xcb_change_window_attributes(c_, req.requestor, XCB_CW_EVENT_MASK, &mask);
    // The field has 32 bits, so the announced size is capped; the transfer itself ends with the
    // empty chunk, not at this number.
    const auto size = static_cast<uint32_t>(std::min<size_t>(text->size(), UINT32_MAX));
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, property, incr_, 32, 1, &size);
    // A new request for the same window and property replaces an unfinished one; otherwise
    // on_property() would find the old transfer first.
    std::erase_if(outgoing_, [&](const Outgoing& o) { return o.window == req.requestor && o.property == property; });
    outgoing_.push_back(Outgoing{req.requestor, property, type, std::move(text), 0});
    notify(req, property);
  }

  // Serves both directions: a deletion asks for the next outgoing chunk, a new value on our own
  // window is an incoming one. Deletions caused by take_property() also arrive here, match no
  // transfer and are ignored.
  void on_property(const xcb_property_notify_event_t& ev) {
    if (ev.state == XCB_PROPERTY_DELETE) {
      auto it = std::find_if(outgoing_.begin(), outgoing_.end(),
                             [&](const Outgoing& o) { return o.window == ev.window && o.property == ev.atom; });
      if (it == outgoing_.end()) return;
      // For 262,145 bytes the first deletion sends 262,144, the second sends 1 and the third sends
      // 0, which marks the end and removes the transfer.
      const size_t n = std::min(kChunk, it->text->size() - it->offset);
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, it->window, it->property, it->type, 8,
                          static_cast<uint32_t>(n), it->text->data() + it->offset);
      it->offset += n;
      if (n == 0) {
        const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(c_, it->window, XCB_CW_EVENT_MASK, &none);
        outgoing_.erase(it);
      }
      xcb_flush(c_);
      return;
    }
    if (ev.window != win_ || ev.atom != property_) return;
    {
      std::lock_guard lock(m_);
      // The first value of a read is reported here before its SelectionNotify arrives. It is
      // skipped while incr is false, because on_selection_notify() takes that value itself.
      if (!read_.active || !read_.incr || read_.done) return;
    }
    // Needs a round trip, so m_ is released. get_text() may give up meanwhile, which is why the
    // state is tested again after relocking. Taking the chunk also deletes it, which asks the
    // owner for the next one.
    auto chunk = take_property();
    std::lock_guard lock(m_);
    if (!read_.active || read_.done) return;
    if (!chunk) {
      finish(false);
    } else if (chunk->second.empty()) {
      finish(true);
    } else {
      read_.data += chunk->second;
      ++read_.progress;
      cv_.notify_all();
    }
  }

  void on_selection_notify(const xcb_selection_notify_event_t& ev) {
    if (ev.requestor != win_) return;
    {
      std::lock_guard lock(m_);
      if (!read_.active || read_.done) return;
      // No property means that the owner refused or that nobody owns the clipboard.
      if (ev.property == XCB_ATOM_NONE) return finish(false);
    }
    auto value = take_property();
    std::lock_guard lock(m_);
    if (!value) return finish(false);
    if (value->first == incr_) {
      // The first chunk cannot be missed: its event is handled by this same thread, so only after
      // this function has returned.
      read_.incr = true;  // the chunks follow as new values of the property
      ++read_.progress;
      return;
    }
    if (value->first == XCB_ATOM_STRING) {
      read_.data = latin1_to_utf8(value->second);
    } else if (value->first == utf8_) {
      read_.data = std::move(value->second);
    } else {
      // Text of an unknown encoding is refused rather than passed on as UTF-8.
      return finish(false);
    }
    finish(true);
  }

  // Reads and deletes our property: its type and bytes.
  std::optional<std::pair<xcb_atom_t, std::string>> take_property() {
    auto* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 1, win_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr);
    if (!r) return std::nullopt;
    const int len = xcb_get_property_value_length(r);
    std::pair<xcb_atom_t, std::string> out{r->type,
                                           std::string(static_cast<const char*>(xcb_get_property_value(r)),
                                                       static_cast<size_t>(std::max(len, 0)))};
    free(r);
    return out;
  }

  void finish(bool ok) {  // m_ held
    read_.done = true;
    read_.ok = ok;
    cv_.notify_all();
  }

  xcb_connection_t* c_;
  const std::optional<std::chrono::milliseconds> read_limit_;
  xcb_window_t win_ = 0;
  xcb_atom_t clipboard_, utf8_, targets_, incr_, text_, timestamp_, property_, wake_;
  std::thread thread_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  // The text we offer, or null when we do not own the clipboard.
  std::shared_ptr<const std::string> owned_;
  // Set once by the event thread as it ends and not cleared again, so a new object is needed to
  // reconnect.
  bool dead_ = false;
  Read read_;
  std::vector<Outgoing> outgoing_;  // event thread only
};

}  // namespace

base::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display,
                                                           std::optional<std::chrono::milliseconds> read_limit) {
  const XConnectResult x = connect_x_display(display);
  xcb_connection_t* c = x.connection;
  const int screen_num = x.screen_number;
  if (c == nullptr) return base::Error("無法連上 X 顯示伺服器 " + display);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    // Closed by hand because no object owns the connection yet; after the constructor call below,
    // X11Clipboard does.
    xcb_disconnect(c);
    return base::Error("X 顯示伺服器沒有螢幕");
  }
  return std::unique_ptr<Clipboard>(new X11Clipboard(c, it.data->root, read_limit));
}

}  // namespace pemvo::platform
