// pemvo-desktop as a person runs it, driven through WebDriver on its own
// Xvfb, against `pemvo-agent rd up` capturing a second X server, found
// through the stand-in ID server and reached directly or through the relay.
#include <signal.h>
#include <xcb/xcb.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_rig.h"
#include "webdriver.h"

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rd_client::e2e::kPassword;
using rd_client::e2e::Rig;
using test_support::TempDir;
using test_support::XServer;

constexpr uint32_t kHostWidth = 1920, kHostHeight = 1080;
constexpr uint32_t kDeskWidth = 1280, kDeskHeight = 800;

// A private session bus for the program's tray.
class SessionBus {
 public:
  explicit SessionBus(const fs::path& socket) {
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

// One pixel of the root window, 0xRRGGBB.
base::Result<uint32_t> pixel(const std::string& display, int x, int y) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return base::Error("cannot open " + display);
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  auto* image = xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x), int16_t(y), 1, 1, ~0u), nullptr);
  uint32_t rgb = 0;
  const bool ok = image && xcb_get_image_data_length(image) >= 4;
  if (ok) {
    const uint8_t* p = xcb_get_image_data(image);  // B, G, R, X
    rgb = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
  free(image);
  xcb_disconnect(c);
  if (!ok) return base::Error("no image at " + std::to_string(x) + "," + std::to_string(y));
  return rgb;
}

bool close_colour(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
  }
  return true;
}

std::string hex(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "%06x", rgb);
  return text;
}

// pemvo-desktop on its own Xvfb and session bus, its own copy beside its
// own server.json, driven through WebKitWebDriver.
class Desktop {
 public:
  Desktop() {
    for (auto d : {"rt", "cfg", "etc", "bin"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "rt", fs::perms::owner_all);
    fs::copy_file(PEMVO_DESKTOP_BINARY, dir_ / "bin" / "pemvo-desktop");
    auto x = XServer::start_xvfb({kDeskWidth, kDeskHeight, true});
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
    auto driver = WebDriver::start(launch);
    EXPECT_TRUE(driver.ok()) << (driver.ok() ? "" : driver.error().message()) << log();
    if (!driver.ok()) return;
    driver_ = std::move(*driver);
    EXPECT_TRUE(driver_->set_script_timeout(60s).ok());
  }

  bool ready() const { return driver_ != nullptr; }
  WebDriver& driver() { return *driver_; }
  const std::string& display() const { return x_->display(); }
  std::string log() const {
    std::ifstream in(dir_ / "desktop.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Polls a script until it returns something other than null.
  base::Result<Json> wait_for(const std::string& body, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto v = driver_->execute(body);
      if (!v.ok()) return v;
      if (!v->is_null()) return v;
      if (std::chrono::steady_clock::now() > deadline) return base::Error("timed out: " + body);
      std::this_thread::sleep_for(50ms);
    }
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
  TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<WebDriver> driver_;
};

// Starts a session from the page and draws its video over the whole
// window, the way a viewer does: WebCodecs decoding each packet of the
// video channel onto a canvas. What happened is kept in window.e2e.
constexpr const char* kConnectScript = R"(
  const opts = arguments[0], done = arguments[arguments.length - 1];
  const e2e = window.e2e = {events: [], decoded: 0, errors: []};
  const canvas = document.createElement('canvas');
  canvas.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:9';
  document.body.appendChild(canvas);
  const ctx = canvas.getContext('2d');
  const events = new pemvo.Channel(), video = new pemvo.Channel();
  let decoder = null;
  events.onmessage = (m) => e2e.events.push(m);
  video.onmessage = (buffer) => {
    const b = new Uint8Array(buffer);
    const key = b[1] === 1, n = b[3];
    const codec = new TextDecoder().decode(b.subarray(12, 12 + n));
    let pts = 0;
    for (let i = 7; i >= 0; --i) pts = pts * 256 + b[4 + i];
    if (key && !decoder) {
      decoder = new VideoDecoder({
        output: (frame) => {
          canvas.width = frame.displayWidth;
          canvas.height = frame.displayHeight;
          ctx.drawImage(frame, 0, 0);
          frame.close();
          e2e.decoded++;
        },
        error: (e) => e2e.errors.push(String(e)),
      });
      decoder.configure({codec});
    }
    if (decoder) decoder.decode(new EncodedVideoChunk({type: key ? 'key' : 'delta', timestamp: pts, data: b.subarray(12 + n)}));
  };
  pemvo.invoke('rd_connect', {opts, events, video}).then((id) => { e2e.id = id; done(id); }, (e) => done('failed: ' + e));
)";

constexpr const char* kEventTypes = "return window.e2e.events.map((e) => e.type);";

class DesktopE2e : public ::testing::Test {
 protected:
  static std::unique_ptr<XServer> host_display() {
    auto x = XServer::start_xorg_dummy(kHostWidth, kHostHeight);
    EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().message());
    return x.ok() ? std::move(*x) : nullptr;
  }

  Json opts(bool force_relay) const {
    auto c = rig_.config(kPassword);
    return {{"server", c.connect.server},     {"relay", c.connect.relay}, {"key", c.connect.key},
            {"force_relay", force_relay},      {"peer_id", c.viewer.peer_id}, {"password", kPassword},
            {"h264", false},                   {"vp9", false},                {"av1", false}};
  }

  // The host's log line of a session's end on `route`.
  bool host_logged_end(const std::string& route) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream lines(rig_.agent().log());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("連線結束") != std::string::npos && line.find("route=" + route) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  Rig rig_{host_display()};
  Desktop desk_;
};

TEST_F(DesktopE2e, ConnectsByEitherRoadShowsTheScreenAndHangsUp) {
  ASSERT_TRUE(rig_.ready());
  ASSERT_TRUE(desk_.ready());
  auto& wd = desk_.driver();
  EXPECT_EQ(*wd.execute("return [location.href, typeof pemvo.invoke, typeof VideoDecoder];"),
            Json::parse(R"(["pemvo://app/index.html", "function", "function"])"));

  // Five colours on the host's screen: the four quarters and the middle.
  auto painter = test_support::XPainter::connect(rig_.display());
  ASSERT_TRUE(painter.ok());
  struct Spot {
    double fx, fy;  // where, as a fraction of the screen
    uint32_t rgb;
  };
  const Spot spots[] = {{0.25, 0.25, 0xc03020}, {0.75, 0.25, 0x20a040}, {0.25, 0.75, 0x3050d0},
                        {0.75, 0.75, 0xe0c040}, {0.5, 0.5, 0x808080}};
  const uint32_t hw = kHostWidth / 2, hh = kHostHeight / 2;
  ASSERT_TRUE((*painter)->fill(0, 0, hw, hh, spots[0].rgb).ok());
  ASSERT_TRUE((*painter)->fill(hw, 0, hw, hh, spots[1].rgb).ok());
  ASSERT_TRUE((*painter)->fill(0, hh, hw, hh, spots[2].rgb).ok());
  ASSERT_TRUE((*painter)->fill(hw, hh, hw, hh, spots[3].rgb).ok());
  ASSERT_TRUE((*painter)->fill(hw - 200, hh - 150, 400, 300, spots[4].rgb).ok());

  // The relay when asked for it, although the host would take a direct
  // connection; then the direct road on the LAN.
  struct Road {
    bool force_relay;
    const char* route;
  };
  for (const Road road : {Road{true, "relay"}, Road{false, "lan"}}) {
    SCOPED_TRACE(road.route);
    rig_.punch({{"do", "lan"}});
    auto id = wd.execute_async(kConnectScript, Json::array({opts(road.force_relay)}));
    ASSERT_TRUE(id.ok()) << id.error().message();
    ASSERT_TRUE(id->is_number()) << *id << desk_.log();
    auto connected = desk_.wait_for("return window.e2e.events.find((e) => e.type === 'connected') || null;");
    ASSERT_TRUE(connected.ok()) << *wd.execute("return window.e2e.events;") << rig_.agent().log();
    EXPECT_EQ((*connected)["secure"], true);
    EXPECT_EQ((*connected)["peer"]["hostname"], "e2e-host");
    EXPECT_EQ(*wd.execute("return window.e2e.events[0];"), (Json{{"type", "route"}, {"route", road.route}}));

    // The host's colours on the desktop's screen, read back from its X server.
    const auto [wx, wy, ww, wh] = desk_.window_geometry();
    for (const auto& spot : spots) {
      const int x = wx + int(spot.fx * ww), y = wy + int(spot.fy * wh);
      uint32_t seen = 0;
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < deadline) {
        auto p = pixel(desk_.display(), x, y);
        ASSERT_TRUE(p.ok()) << p.error().message();
        seen = *p;
        if (close_colour(seen, spot.rgb, 6)) break;
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_TRUE(close_colour(seen, spot.rgb, 6))
          << "at " << x << "," << y << " wanted " << hex(spot.rgb) << " saw " << hex(seen) << " "
          << *wd.execute("return [window.e2e.decoded, window.e2e.errors];");
    }

    // Hanging up ends the session on every side.
    ASSERT_TRUE(wd.execute_async("pemvo.invoke('rd_close', {id: arguments[0]}).then(() => arguments[1](true));",
                                 Json::array({*id}))
                    .ok());
    auto ended = desk_.wait_for("return window.e2e.events.find((e) => e.type === 'ended') || null;");
    ASSERT_TRUE(ended.ok()) << *wd.execute(kEventTypes);
    if (road.force_relay) {
      EXPECT_TRUE(rig_.relay().wait_for("pipe_end", 10s));
    }
    EXPECT_TRUE(host_logged_end(road.route)) << rig_.agent().log();
    // The page's overlay goes for the next session.
    ASSERT_TRUE(wd.execute("document.querySelector('canvas').remove(); return true;").ok());
  }
}

}  // namespace
}  // namespace pemvo::desktop_e2e
