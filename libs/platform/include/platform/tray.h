// The notification-area icon: our own StatusNotifierItem with a D-Bus menu
// on the session bus. The item is published on the bus and registered with
// the StatusNotifierWatcher whenever one is (or later becomes) present;
// without a watcher the program simply has no visible icon yet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

struct TrayItem {
  std::string id;     // handed to on_item
  std::string label;
};

// The item's picture: width × height pixels, each 4 bytes A, R, G, B.
struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;
};

struct TrayMenu {
  std::string id;       // the item's Id property
  std::string tooltip;  // also its Title
  TrayPixmap icon;      // none when empty
  std::vector<TrayItem> items;
  std::function<void()> on_activate;                  // left click
  std::function<void(const std::string&)> on_item;    // a menu item chosen
};

class Tray {
 public:
  // Runs on the thread of the default main context (GTK's main thread);
  // the handlers run there too.
  static base::Result<std::unique_ptr<Tray>> start(TrayMenu menu);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The item's well-known name on the bus.
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pemvo::platform
