// Clipboard sharing of one session: a watcher thread ("rd-clipboard") polls
// the local clipboard every 500 ms and hands new text to the session; text
// from the controller is written locally and remembered so it is not sent
// back. Each session has its own watcher and last seen text; only the lock
// around clipboard accesses is shared by the whole process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

// Under the process-wide clipboard lock.
std::optional<std::string> get_clipboard_text(platform::Clipboard& clipboard);
base::Status set_clipboard_text(platform::Clipboard& clipboard, const std::string& text);

}  // namespace pemvo::rd_host
