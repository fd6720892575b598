// What the end-to-end tests and the benchmarks share: pemvo-desktop on its
// own Xvfb driven through WebDriver, and reading its screen back.
#pragma once

#include <signal.h>
#include <xcb/xcb.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/process.h"
#include "test_support/x_server.h"
#include "webdriver.h"

namespace pemvo::desktop_e2e {

using namespace std::chrono_literals;

constexpr uint32_t kHostWidth = 1920, kHostHeight = 1080;
constexpr uint32_t kDeskWidth = 1280, kDeskHeight = 800;

// A private session bus for the program's tray.
class SessionBus {
 public:
  explicit SessionBus(const std::filesystem::path& socket) {
    address_ = "unix:path=" + socket.string();
    auto out = test_support::run_command({"dbus-daemon", "--session", "--fork", "--print-pid=1",
                                          "--address=" + address_});
    if (out.ok() && out->exit_code == 0) pid_ = std::atoi(out->out.c_str());
  }
  ~SessionBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  bool ok() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t pid_ = -1;
};

// Pixels of an X display's root window, through one connection kept open
// (a benchmark reads one every few milliseconds).
class PixelProbe {
 public:
  explicit PixelProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (!xcb_connection_has_error(c_)) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~PixelProbe() { xcb_disconnect(c_); }
  PixelProbe(const PixelProbe&) = delete;
  PixelProbe& operator=(const PixelProbe&) = delete;

  // The pixel at (x, y), 0xRRGGBB.
  base::Result<uint32_t> at(int x, int y) {
    if (xcb_connection_has_error(c_)) return base::Error("no connection to the X display");
    auto* image = xcb_get_image_reply(
        c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
    uint32_t rgb = 0;
    const bool ok = image && xcb_get_image_data_length(image) >= 4;
    if (ok) {
      const uint8_t* p = xcb_get_image_data(image);  // B, G, R, X
      rgb = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    }
    free(image);
    if (!ok) return base::Error("no image at " + std::to_string(x) + "," + std::to_string(y));
    return rgb;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

// One pixel of the root window, 0xRRGGBB.
inline base::Result<uint32_t> pixel(const std::string& display, int x, int y) {
  return PixelProbe(display).at(x, y);
}

inline bool close_colour(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
  }
  return true;
}

inline std::string hex(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb);
  return text;
}

// pemvo-desktop on its own Xvfb and session bus, its own copy beside its
// own server.json, driven through WebKitWebDriver.
class Desktop {
 public:
  // `pulse_server`: the sound server its page plays to (the default one
  // when empty). `extra_env`: NAME=VALUE entries added to the program's
  // otherwise fixed environment.
  explicit Desktop(const std::string& pulse_server, const std::vector<std::string>& extra_env = {}) {
    for (auto d : {"rt", "cfg", "etc", "bin"}) std::filesystem::create_directories(dir_ / d);
    std::filesystem::permissions(dir_ / "rt", std::filesystem::perms::owner_all);
    std::filesystem::copy_file(PEMVO_DESKTOP_BINARY, dir_ / "bin" / "pemvo-desktop");
    auto x = test_support::XServer::start_xvfb({kDeskWidth, kDeskHeight, true});
    EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().message());
    if (!x.ok()) return;
    x_ = std::move(*x);
    bus_ = std::make_unique<SessionBus>(dir_ / "bus");
    EXPECT_TRUE(bus_->ok());
    WebDriver::Launch launch;
    launch.binary = (dir_ / "bin" / "pemvo-desktop").string();
    launch.log = (dir_ / "desktop.log").string();
    launch.env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.path().string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "rt").string(),
        "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
        "XDG_CONFIG_DIRS=" + (dir_ / "etc").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
        "DISPLAY=" + x_->display(),
        "NO_AT_BRIDGE=1",
        "PEMVO_DESKTOP_AUTOMATION=1",
    };
    if (!pulse_server.empty()) launch.env.push_back("PULSE_SERVER=" + pulse_server);
    launch.env.insert(launch.env.end(), extra_env.begin(), extra_env.end());
    auto driver = WebDriver::start(launch);
    EXPECT_TRUE(driver.ok()) << (driver.ok() ? "" : driver.error().message()) << log();
    if (!driver.ok()) return;
    driver_ = std::move(*driver);
    EXPECT_TRUE(driver_->set_script_timeout(60s).ok());
  }

  bool ready() const { return driver_ != nullptr; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  WebDriver& driver() { return *driver_; }
  const std::string& display() const { return x_->display(); }
  std::string log() const {
    std::ifstream in(dir_ / "desktop.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Polls a script until it returns something other than null.
  base::Result<Json> wait_for(const std::string& body, const Json& args = Json::array(),
                              std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto v = driver_->execute(body, args);
      if (!v.ok()) return v;
      if (!v->is_null()) return v;
      if (std::chrono::steady_clock::now() > deadline) return base::Error("timed out: " + body);
      std::this_thread::sleep_for(50ms);
    }
  }

  // Answers the save dialog that a download opens with `target`: types the
  // path into its name field, then Return; with no target, Return alone
  // takes the name and folder the dialog offers.
  bool answer_save_dialog(const std::filesystem::path& target) {
    const std::string display = "DISPLAY=" + x_->display();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The program's visible windows but the main one.
      auto all = test_support::run_command({"env", display, "xdotool", "search", "--onlyvisible", "--classname", "pemvo-desktop"});
      auto main = test_support::run_command({"env", display, "xdotool", "search", "--onlyvisible", "--name", "^Pemvo$"});
      std::vector<std::string> dialogs;
      if (all.ok() && main.ok()) {
        std::istringstream ids(all->out);
        for (std::string id; ids >> id;) {
          if (main->out.find(id) == std::string::npos) dialogs.push_back(id);
        }
      }
      // xdotool's `type` takes every later argument as text: Return is a call of its own. The dialog
      // may be mapped before the server has made it viewable, when the focus fails and is asked again.
      if (dialogs.size() == 1) {
        auto typed = target.empty() ? test_support::run_command({"env", display, "xdotool", "windowfocus", "--sync",
                                                                  dialogs[0]})
                                    : test_support::run_command({"env", display, "xdotool", "windowfocus", "--sync",
                                                                 dialogs[0], "key", "ctrl+a", "type", target.string()});
        if (typed.ok() && typed->exit_code == 0) {
          auto entered = test_support::run_command(
              {"env", display, "xdotool", "windowfocus", "--sync", dialogs[0], "key", "Return"});
          return entered.ok() && entered->exit_code == 0;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The main window's place on the screen: x, y, width, height.
  std::array<int, 4> window_geometry() const {
    auto out = test_support::run_command({"env", "DISPLAY=" + x_->display(), "xdotool", "search", "--onlyvisible",
                                          "--name", "^Pemvo$", "getwindowgeometry", "--shell"});
    std::array<int, 4> g{0, 0, int(kDeskWidth), int(kDeskHeight)};
    if (!out.ok()) return g;
    std::istringstream lines(out->out);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const int value = std::atoi(line.c_str() + eq + 1);
      if (key == "X") g[0] = value;
      if (key == "Y") g[1] = value;
      if (key == "WIDTH") g[2] = value;
      if (key == "HEIGHT") g[3] = value;
    }
    return g;
  }

 private:
  test_support::TempDir dir_;
  std::unique_ptr<test_support::XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<WebDriver> driver_;
};

// Where the page draws the remote screen, in window pixels: the canvas's
// box less the bands that object-fit leaves; null until a frame of the
// host's size (the arguments) is drawn.
constexpr const char* kScreenRect = R"(
  const c = document.getElementById('screen');
  if (document.getElementById('session').hidden || c.width !== arguments[0] || c.height !== arguments[1]) return null;
  const r = c.getBoundingClientRect();
  const s = Math.min(r.width / c.width, r.height / c.height);
  const w = c.width * s, h = c.height * s;
  return [r.left + (r.width - w) / 2, r.top + (r.height - h) / 2, w, h];
)";

// The page's script has run to its end: it leaves the focus in the ID.
constexpr const char* kPageReady =
    "return document.readyState === 'complete' && document.activeElement.id === 'peer' || null;";


}  // namespace pemvo::desktop_e2e
