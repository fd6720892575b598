// The local Yes/No box that asks the person at this computer whether a
// controller may connect. No is the default (Enter refuses).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace pemvo::platform {

class ApprovalBox {
 public:
  // Closes the box if it is still shown and waits for its thread; the
  // answer callback is not called after that.
  virtual ~ApprovalBox() = default;
  // true: Yes within the time limit; false: No, closed or timed out.
  virtual std::optional<bool> answer() const = 0;
  // The window's id on the display (tests find the box by it or its title).
  virtual uint32_t window_id() const = 0;
};

// Shows the box on its own thread. `on_answer(yes)` is called once, on that
// thread, when the box gets its answer (Yes, No, Enter, the window closed,
// or `limit` passed: closed and false). Fails when there is no display
// ($DISPLAY unset or not reachable): the caller counts that as a refusal.
base::Result<std::unique_ptr<ApprovalBox>> show_approval_box(const std::string& title, const std::string& text,
                                                             std::chrono::milliseconds limit,
                                                             std::function<void(bool)> on_answer);

}  // namespace pemvo::platform
