// Injecting the controller's key and mouse events. The steps come from the
// pure rules (rd_core::key_steps / mouse_steps); the injector plays them on a
// platform backend, remembers which keys and buttons it holds down and lets
// them all go when it is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "platform/input_injector.h"
#include "rd_core/input.h"
#include "rd_host/video.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_host {

// Where the pointer's display lies and how much its picture is reduced.
struct InputMapping {
  int32_t x = 0, y = 0;
  int32_t scale = 1;
};

std::vector<rd_core::InputStep> key_event_steps(const rd_proto::KeyEvent& event);
// Move targets are mapped back to desktop pixels with `mapping`.
std::vector<rd_core::InputStep> mouse_event_steps(const rd_proto::MouseEvent& event, const InputMapping& mapping);

// The first selected display (indices ascending, all within `displays`)
// whose rectangle holds the point.
std::optional<size_t> point_on_displays(std::span<const CaptureDisplay> displays, std::span<const size_t> selected,
                                        int32_t x, int32_t y);

class InputInjector {
 public:
  InputInjector(std::unique_ptr<platform::InputBackend> backend, InputMapping mapping);
  ~InputInjector();  // releases everything still held
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  void set_mapping(const InputMapping& mapping) { mapping_ = mapping; }
  const InputMapping& mapping() const { return mapping_; }

  // Text is typed character by character; once `stop` is cancelled the
  // rest of it is dropped (a session that ends does not wait for a long text).
  void inject_key_event(const rd_proto::KeyEvent& event, const base::CancelToken& stop = base::CancelToken());
  void inject_mouse_event(const rd_proto::MouseEvent& event);
  // Updates the held sets, then injects, step by step.
  void apply_steps(const std::vector<rd_core::InputStep>& steps, const base::CancelToken& stop = base::CancelToken());
  void release_held_input();

  // (kind, code): kind 0 scan code, 1 virtual key.
  const std::set<std::pair<int, uint32_t>>& held_keys() const { return held_keys_; }
  const std::set<int>& held_buttons() const { return held_buttons_; }

 private:
  void inject_step(const rd_core::InputStep& step, const base::CancelToken& stop);

  std::unique_ptr<platform::InputBackend> backend_;
  InputMapping mapping_;
  std::set<std::pair<int, uint32_t>> held_keys_;
  std::set<int> held_buttons_;
};

}  // namespace pemvo::rd_host
