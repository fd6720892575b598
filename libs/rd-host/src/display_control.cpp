/*
 * Tracks which displays are captured and which one is current while a controller switches, adds or
 * drops displays and while the machine's own display list changes. The captured set maps a display
 * index to the handle its start callback returned, and the current display is an index into the
 * same list. Paths that change the set first drop the entries no longer wanted, then start the
 * missing ones, then share out quality by the new count.
 */
#include "rd_host/display_control.h"

#include <algorithm>

namespace pemvo::rd_host {

// Also returns 0 for an empty list, so the result is not proof that such a display exists.
uint32_t first_primary(const std::vector<CaptureDisplay>& displays) {
  for (size_t i = 0; i < displays.size(); ++i) {
    if (displays[i].primary) return static_cast<uint32_t>(i);
  }
  return 0;
}

// current_ is computed from the member displays_, because the parameter has already been moved
// from.
DisplayControl::DisplayControl(std::vector<CaptureDisplay> displays,
                               std::shared_ptr<VideoSettings> settings, StartFn start)
    : displays_(std::move(displays)),
      settings_(std::move(settings)),
      start_(std::move(start)),
      current_(first_primary(displays_)) {}

std::vector<uint32_t> DisplayControl::captured() const {
  std::vector<uint32_t> out;
  for (const auto& [index, handle] : captured_) out.push_back(index);
  return out;
}

// An index already captured keeps its handle, so start_ is not called twice for a running stream.
void DisplayControl::ensure_captured(uint32_t display) {
  if (captured_.count(display) != 0) return;
  captured_.emplace(display, start_(display));
}

void DisplayControl::stop_streams() const {
  for (const auto& [index, handle] : captured_) handle.stop();
}

void DisplayControl::share_by_count() { set_quality_share(*settings_, captured_.size()); }

// Asking for the current display returns nullopt and leaves other captured displays alone. With 0
// and 2 captured and 0 current, switching to 2 drops 0 and keeps the running handle of 2.
std::optional<uint32_t> DisplayControl::switch_display(int32_t index) {
  if (!valid(index) || static_cast<uint32_t>(index) == current_) return std::nullopt;
  current_ = static_cast<uint32_t>(index);
  std::erase_if(captured_, [&](const auto& entry) { return entry.first != current_; });
  ensure_captured(current_);
  share_by_count();
  return current_;
}

std::optional<DisplayControl::CaptureChange> DisplayControl::capture_displays(
    const std::vector<int32_t>& add, const std::vector<int32_t>& sub,
    const std::vector<int32_t>& set) {
  // One mark per display: the controller's lists may be long, and each of
  // their entries is looked at once.
  std::vector<char> wanted(displays_.size(), 0);
  if (!set.empty()) {
    for (int32_t n : set) {
      if (valid(n)) wanted[static_cast<size_t>(n)] = 1;
    }
  } else {
    // Removal wins over addition: with 0 and 1 captured, sub {1} and add {1, 2} give 0 and 2.
    std::vector<char> removed(displays_.size(), 0);
    for (int32_t n : sub) {
      if (valid(n)) removed[static_cast<size_t>(n)] = 1;
    }
    for (const auto& [index, handle] : captured_) {
      if (index < wanted.size() && !removed[index]) wanted[index] = 1;
    }
    for (int32_t n : add) {
      if (valid(n) && !removed[static_cast<size_t>(n)]) wanted[static_cast<size_t>(n)] = 1;
    }
  }
  std::vector<uint32_t> list;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i]) list.push_back(static_cast<uint32_t>(i));
  }
  // An empty selection is refused before anything is dropped, so the last capture cannot be
  // removed this way.
  if (list.empty()) return std::nullopt;

  std::erase_if(captured_, [&](const auto& entry) { return entry.first >= wanted.size() || !wanted[entry.first]; });
  for (uint32_t n : list) ensure_captured(n);
  share_by_count();

  CaptureChange change{list, std::nullopt};
  if (list.size() == 1) {
    // Switching to the one display left: it is already the only one captured.
    if (list[0] != current_) {
      current_ = list[0];
      change.switched = current_;
    }
  } else if (std::find(list.begin(), list.end(), current_) == list.end()) {
    // With several displays selected, the lowest index becomes current and switched stays empty.
    current_ = list[0];
  }
  return change;
}

void DisplayControl::refresh(std::optional<int32_t> display) {
  if (display && *display >= 0) {
    auto it = captured_.find(static_cast<uint32_t>(*display));
    if (it != captured_.end()) {
      it->second.refresh();
      return;
    }
  }
  for (const auto& [index, handle] : captured_) handle.refresh();
}

std::optional<DisplayControl::ListChange> DisplayControl::displays_changed(
    std::vector<CaptureDisplay> fresh) {
  if (displays_.empty() || fresh.empty() || same_displays(displays_, fresh)) return std::nullopt;
  ListChange change{displays_.size(), fresh.size()};
  displays_ = std::move(fresh);
  std::erase_if(captured_, [&](const auto& entry) { return entry.first >= displays_.size(); });
  if (current_ >= displays_.size()) current_ = first_primary(displays_);
  // The indexes are saved before the map is cleared, since they decide what is started again.
  std::vector<uint32_t> restart = captured();
  if (restart.empty()) restart.push_back(current_);
  // Every stream starts afresh, even those whose display did not change.
  captured_.clear();
  for (uint32_t n : restart) ensure_captured(n);
  share_by_count();
  return change;
}

}  // namespace pemvo::rd_host
