// The desktop's clipboard as Unicode text.
//
// The X11 backend owns the CLIPBOARD selection after set_text and answers
// other programs' requests (UTF8_STRING, STRING, TEXT, TARGETS; large texts
// incrementally) on its own event thread, so reading a text this object owns
// never waits on itself.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace pemvo::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text as UTF-8; nothing when there is no text or the
  // clipboard cannot be read.
  virtual std::optional<std::string> get_text() = 0;
  // Replaces the clipboard's content with the text.
  virtual base::Status set_text(std::string text) = 0;
  // True once the connection behind it is gone for good (the display
  // server ended); such a clipboard never works again.
  virtual bool lost() const { return false; }
};

// The X server of `display` (empty: $DISPLAY). A read gives up when the
// owner stalls for 2 s and, with `read_limit`, once that much has passed in
// all (an owner may keep a read alive by answering a little at a time).
base::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(
    const std::string& display, std::optional<std::chrono::milliseconds> read_limit = std::nullopt);

}  // namespace pemvo::platform
