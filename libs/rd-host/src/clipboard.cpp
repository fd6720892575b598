#include "rd_host/clipboard.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "platform/thread_name.h"

namespace pemvo::rd_host {

namespace {

// The one process-wide lock: a read or a write of the system clipboard at a time.
std::mutex& clipboard_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> get_clipboard_text(platform::Clipboard& clipboard) {
  std::lock_guard lock(clipboard_lock());
  return clipboard.get_text();
}

base::Status set_clipboard_text(platform::Clipboard& clipboard, const std::string& text) {
  std::lock_guard lock(clipboard_lock());
  return clipboard.set_text(text);
}

base::Result<std::shared_ptr<platform::Clipboard>> ReopeningClipboard::reach() {
  std::lock_guard lk(mu_);
  if (current_ && current_->lost()) current_.reset();
  if (!current_) {
    auto opened = open_();
    if (!opened) {
      if (!std::exchange(unreachable_, true)) {
        PEMVO_WARN("rd_host::clipboard", "連不上剪貼簿", {"error", opened.error().report()});
      }
      return std::move(opened).error();
    }
    current_ = std::move(*opened);
  }
  unreachable_ = false;
  return current_;
}

std::optional<std::string> ReopeningClipboard::get_text() {
  auto c = reach();
  if (!c) return std::nullopt;
  return (*c)->get_text();
}

base::Status ReopeningClipboard::set_text(std::string text) {
  auto c = reach();
  if (!c) return std::move(c).error();
  return (*c)->set_text(std::move(text));
}

struct ClipboardWatcher::Shared {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::mutex last_lock;
  std::string last_seen;
  // Counts the controller's texts applied, and those being applied now; a
  // read that overlapped one may hold the text it replaced, and must not be
  // sent (nor be taken as seen).
  uint64_t applied = 0;
  uint64_t applying = 0;
};

namespace {

void watch_clipboard(const std::shared_ptr<ClipboardWatcher::Shared>& s, const ClipboardSender& sender,
                     std::chrono::milliseconds period, const base::CancelToken& stop) {
  platform::set_current_thread_name("rd-clipboard");
  while (!stop.is_cancelled()) {
    if (stop.wait_for(period)) return;  // dropped while asleep: send nothing more
    uint64_t applied_before;
    {
      std::lock_guard lock(s->last_lock);
      applied_before = s->applied;
    }
    auto text = get_clipboard_text(*s->clipboard);
    if (!text) continue;
    {
      std::lock_guard lock(s->last_lock);
      if (s->applied != applied_before || s->applying > 0) continue;
      if (text->empty() || text->size() > kMaxClipboardText || *text == s->last_seen) continue;
      s->last_seen = *text;
    }
    if (stop.is_cancelled()) return;
    if (!sender(std::move(*text))) return;
  }
}

}  // namespace

std::unique_ptr<ClipboardWatcher> ClipboardWatcher::spawn(std::shared_ptr<platform::Clipboard> clipboard,
                                                          ClipboardSender sender, std::chrono::milliseconds period) {
  auto shared = std::make_shared<Shared>();
  shared->clipboard = std::move(clipboard);
  shared->last_seen = get_clipboard_text(*shared->clipboard).value_or("");
  base::OwnedThread thread([shared, sender = std::move(sender), period](const base::CancelToken& stop) {
    watch_clipboard(shared, sender, period, stop);
  });
  return std::unique_ptr<ClipboardWatcher>(new ClipboardWatcher(shared, std::move(thread)));
}

ClipboardWatcher::~ClipboardWatcher() = default;

void ClipboardWatcher::apply_remote(const std::string& text) {
  {
    // Marked as landing first, so the watcher never compares a read from
    // before it with the new text; the clipboard itself is written without
    // this lock held, so the two locks are never held together.
    std::lock_guard lock(shared_->last_lock);
    shared_->last_seen = text;
    ++shared_->applying;
  }
  const base::Status st = set_clipboard_text(*shared_->clipboard, text);
  {
    std::lock_guard lock(shared_->last_lock);
    --shared_->applying;
    ++shared_->applied;
  }
  if (!st) {
    PEMVO_DEBUG("rd_host::clipboard", "寫不進剪貼簿", {"error", st.error().report()});
  }
}

}  // namespace pemvo::rd_host
