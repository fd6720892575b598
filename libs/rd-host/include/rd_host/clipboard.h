// Clipboard sharing of one session: a watcher thread ("rd-clipboard") polls
// the local clipboard every 500 ms and hands new text to the session; text
// from the controller is written locally and remembered so it is not sent
// back. Each session has its own watcher and last seen text; only the lock
// around clipboard accesses is shared by the whole process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread.h"
#include "platform/clipboard.h"

namespace pemvo::rd_host {

// Texts longer than this (UTF-8 bytes) are not sent.
inline constexpr size_t kMaxClipboardText = 8388608;

// Hands one text to the session, waiting while its channel is full; false
// once the session is gone.
using ClipboardSender = std::function<bool(std::string)>;

class ClipboardWatcher {
 public:
  // Starts the watcher; what is on the clipboard now is taken as seen.
  static std::unique_ptr<ClipboardWatcher> spawn(std::shared_ptr<platform::Clipboard> clipboard,
                                                 ClipboardSender sender,
                                                 std::chrono::milliseconds period = std::chrono::milliseconds(500));
  ~ClipboardWatcher();  // stops the watcher and waits for its thread
  // Asks the watcher to end; does not wait.
  void stop() const { thread_.stop(); }

  // Writes the controller's text to the local clipboard (recorded as seen first).
  void apply_remote(const std::string& text);

  struct Shared;

 private:
  ClipboardWatcher(std::shared_ptr<Shared> shared, base::OwnedThread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  std::shared_ptr<Shared> shared_;
  base::OwnedThread thread_;
};

// The process's one connection to the clipboard, shared by every session so
// that a text a controller put there stays owned (and pasteable) after its
// session ends. Opened on first use; a connection that is lost (the display
// server restarted) is dropped and the next use opens a new one. Failing to
// reach the clipboard is logged at WARN once until it is reached again.
class ReopeningClipboard final : public platform::Clipboard {
 public:
  using Opener = std::function<base::Result<std::unique_ptr<platform::Clipboard>>()>;
  explicit ReopeningClipboard(Opener open) : open_(std::move(open)) {}

  // The connection, opened now when there is none or it was lost.
  base::Result<std::shared_ptr<platform::Clipboard>> reach();

  std::optional<std::string> get_text() override;
  base::Status set_text(std::string text) override;

 private:
  Opener open_;
  std::mutex mu_;
  std::shared_ptr<platform::Clipboard> current_;
  bool unreachable_ = false;  // a failure was logged and nothing reached since
};

// Under the process-wide clipboard lock.
std::optional<std::string> get_clipboard_text(platform::Clipboard& clipboard);
base::Status set_clipboard_text(platform::Clipboard& clipboard, const std::string& text);

}  // namespace pemvo::rd_host
