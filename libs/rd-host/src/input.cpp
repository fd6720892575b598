/*
 * Turns the controller's key and mouse messages into input steps and plays them on a platform
 * backend. The rules in rd_core produce the steps, mouse positions are mapped back to real display
 * coordinates, and apply_steps records what is held down before inject_step passes each step on.
 * That record lets release_held_input let go of keys and buttons that are still down, at the
 * latest when the injector is destroyed.
 */
#include "rd_host/input.h"

#include "base/encoding.h"
#include "base/unicode.h"

#include "rd_rules/messages.h"

namespace pemvo::rd_host {

using rd_core::InputStep;

std::vector<InputStep> key_event_steps(const rd_proto::KeyEvent& event) {
  return rd_core::key_steps(rd_rules::key_values(event));
}

std::vector<InputStep> mouse_event_steps(const rd_proto::MouseEvent& event, const InputMapping& mapping) {
  auto steps = rd_core::mouse_steps(rd_rules::mouse_values(event));
  for (auto& s : steps) {
    if (s.kind != InputStep::Kind::MoveTo) continue;
    // The controller addresses a reduced display by its real corner and its
    // reduced size: scale the offset from the corner back up (wrapping 32-bit).
    const auto map = [&](int32_t origin, int32_t v) {
      // Unsigned arithmetic wraps where signed overflow would be undefined. With origin -1920,
      // scale 2 and v = -1820 the offset is 100 and the result -1720.
      const uint32_t offset = static_cast<uint32_t>(v) - static_cast<uint32_t>(origin);
      return static_cast<int32_t>(static_cast<uint32_t>(origin) + offset * static_cast<uint32_t>(mapping.scale));
    };
    s.x = map(mapping.x, s.x);
    s.y = map(mapping.y, s.y);
  }
  return steps;
}

// Returns the first selected display that contains the point. Right and bottom edges are
// exclusive, so with a display at 0 of width 1920, x = 1919 is inside and 1920 is not. The sums
// are 64-bit so that a large origin plus size cannot overflow.
std::optional<size_t> point_on_displays(std::span<const CaptureDisplay> displays, std::span<const size_t> selected,
                                        int32_t x, int32_t y) {
  for (size_t index : selected) {
    // A selection may name a display that is not in the list; it is skipped.
    if (index >= displays.size()) continue;
    const auto& d = displays[index];
    const int64_t left = d.x, top = d.y;
    if (x >= left && x < left + static_cast<int64_t>(d.width) && y >= top && y < top + static_cast<int64_t>(d.height)) {
      return index;
    }
  }
  return std::nullopt;
}

InputInjector::InputInjector(std::unique_ptr<platform::InputBackend> backend, InputMapping mapping)
    : backend_(std::move(backend)), mapping_(mapping) {}

InputInjector::~InputInjector() { release_held_input(); }

void InputInjector::inject_key_event(const rd_proto::KeyEvent& event, const base::CancelToken& stop) {
  apply_steps(key_event_steps(event), stop);
}

void InputInjector::inject_mouse_event(const rd_proto::MouseEvent& event) {
  apply_steps(mouse_event_steps(event, mapping_));
}

void InputInjector::apply_steps(const std::vector<InputStep>& steps, const base::CancelToken& stop) {
  for (const auto& s : steps) {
    switch (s.kind) {
      case InputStep::Kind::ScanCode:
      case InputStep::Kind::VirtualKey: {
        // The first number keeps scan codes (0) and virtual keys (1) apart, since the same code
        // can occur in both.
        const std::pair<int, uint32_t> key{s.kind == InputStep::Kind::ScanCode ? 0 : 1, s.code};
        if (s.down) {
          held_keys_.insert(key);
        } else {
          held_keys_.erase(key);
        }
        break;
      }
      case InputStep::Kind::Button:
        if (s.down) {
          held_buttons_.insert(s.button);
        } else {
          held_buttons_.erase(s.button);
        }
        break;
      default:
        break;
    }
    inject_step(s, stop);
  }
}

void InputInjector::release_held_input() {
  // The sets are emptied before anything is injected, so a second call releases nothing twice. The
  // clear calls are needed because a moved-from container has no guaranteed content.
  auto keys = std::move(held_keys_);
  auto buttons = std::move(held_buttons_);
  held_keys_.clear();
  held_buttons_.clear();
  for (const auto& [kind, code] : keys) {
    InputStep s;
    s.kind = kind == 0 ? InputStep::Kind::ScanCode : InputStep::Kind::VirtualKey;
    s.code = static_cast<uint16_t>(code);
    s.down = false;
    // A new token is passed, so a session's stop request does not reach the releases.
    inject_step(s, base::CancelToken());
  }
  for (int b : buttons) {
    InputStep s;
    s.kind = InputStep::Kind::Button;
    s.button = b;
    s.down = false;
    inject_step(s, base::CancelToken());
  }
}

namespace {

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The increment
      // skips the second half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form and becomes the replacement
      // character.
      cp = 0xFFFD;
    }
    base::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

void InputInjector::inject_step(const InputStep& s, const base::CancelToken& stop) {
  // Without a backend the steps are dropped, although apply_steps still tracks what is held.
  if (!backend_) return;
  switch (s.kind) {
    case InputStep::Kind::MoveTo:
      backend_->move_to(s.x, s.y);
      break;
    case InputStep::Kind::Button:
      backend_->button(s.button, s.down);
      break;
    case InputStep::Kind::WheelVertical:
      backend_->wheel(s.amount, 0);
      break;
    case InputStep::Kind::WheelHorizontal:
      backend_->wheel(0, s.amount);
      break;
    case InputStep::Kind::VirtualKey:
      backend_->virtual_key(s.code, s.down);
      break;
    case InputStep::Kind::ScanCode:
      backend_->scan_code(s.code, s.down);
      break;
    case InputStep::Kind::SyncLock:
      backend_->sync_lock(s.code, s.down);
      break;
    case InputStep::Kind::TypeText: {
      // One character at a time: each is a round trip to the display
      // server, and a long text must not outlive its session.
      const std::string text = utf16_to_utf8(s.text);
      for (size_t at = 0; at < text.size() && !stop.is_cancelled();) {
        const auto d = base::decode_utf8(text, at);
        // A length of 1 for undecodable bytes keeps the loop moving forward.
        const size_t len = d ? d->length : 1;
        backend_->text(std::string_view(text).substr(at, len));
        at += len;
      }
      break;
    }
    case InputStep::Kind::SecureAttention:
      backend_->secure_attention();
      break;
    case InputStep::Kind::LockWorkstation:
      backend_->lock_workstation();
      break;
  }
}

}  // namespace pemvo::rd_host
