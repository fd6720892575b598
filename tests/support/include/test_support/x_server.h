// Display servers started by a test for itself, so tests can run in parallel.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pemvo::test_support {

struct XvfbOptions {
  uint32_t width = 1280;
  uint32_t height = 720;
  bool mit_shm = true;  // false starts the server with -extension MIT-SHM
  // For a server the test will restart: its display number is drawn from a
  // range far above the numbers -displayfd servers take (those start at 0),
  // so no other test's server can take it while this one is down.
  bool restartable = false;
};

// A child display server on a free display number, killed when this object
// goes away.
class XServer {
 public:
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Xvfb -displayfd: the server picks a free display and tells us which.
  static base::Result<std::unique_ptr<XServer>> start_xvfb(const XvfbOptions& options = {});

  // Xorg with the dummy video driver (needs root; no VT is touched): a
  // RandR 1.5 server whose monitor list can be changed with
  // `xrandr --setmonitor`. `width`×`height` is the framebuffer size.
  static base::Result<std::unique_ptr<XServer>> start_xorg_dummy(uint32_t width, uint32_t height);

  // ":N"
  const std::string& display() const { return display_; }

  // Runs a command with DISPLAY set to this server; returns its exit code.
  int run(const std::vector<std::string>& argv) const;

  // Ends the server now (to test what a lost display does to a client).
  void kill_now();
  // Starts the same server again on the same display (after kill_now, or
  // ending it first), as when a user's display server restarts.
  base::Result<void> restart();

 private:
  XServer() = default;
  // `display` empty: the server picks a free number.
  static base::Result<std::unique_ptr<XServer>> launch(std::vector<std::string> argv,
                                                       std::string scratch_dir,
                                                       const std::string& display = {});

  pid_t pid_ = -1;
  std::vector<std::string> argv_;  // without the display
  std::string display_;
  std::string scratch_dir_;
};

// A plain X client that covers parts of the screen with solid colours.
class XPainter {
 public:
  ~XPainter();
  static base::Result<std::unique_ptr<XPainter>> connect(const std::string& display);

  // Fills a rectangle of the root area with 0xRRGGBB, through an
  // override-redirect window so that it behaves like an application drawing;
  // returns after the server has executed the drawing.
  base::Result<void> fill(int x, int y, uint32_t w, uint32_t h, uint32_t rgb);

 private:
  XPainter() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pemvo::test_support
