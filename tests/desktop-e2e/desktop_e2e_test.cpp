// pemvo-desktop as a person runs it, driven through WebDriver on its own
// Xvfb, against `pemvo-agent rd up` capturing a second X server, found
// through the stand-in ID server and reached directly or through the relay.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "desktop_rig.h"
#include "e2e_rig.h"
#include "test_support/sound_server.h"

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using rd_client::e2e::kPassword;
using rd_client::e2e::Rig;
using test_support::TempDir;
using test_support::XServer;

// A small window on the host's display that records what is typed into
// it: xev's report of each key press, read back as text.
class TypingTarget {
 public:
  TypingTarget(const std::string& display, const fs::path& log) : display_(display), log_(log) {
    auto out = test_support::run_command(
        {"sh", "-c", "DISPLAY=\"$1\" exec xev -name e2e-typing -geometry 160x90+1740+970 -event keyboard >\"$2\" 2>&1 & echo $!",
         "sh", display, log.string()});
    if (out.ok()) pid_ = std::atoi(out->out.c_str());
  }
  ~TypingTarget() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // Gives the window the keyboard focus once it is mapped.
  bool focus() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = test_support::run_command({"env", "DISPLAY=" + display_, "xdotool", "search", "--onlyvisible",
                                          "--name", "^e2e-typing$", "windowfocus", "--sync"});
      if (r.ok() && r->exit_code == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The text of the key presses so far.
  std::string text() const {
    std::ifstream in(log_);
    std::string out, line;
    bool press = false;
    while (std::getline(in, line)) {
      if (line.rfind("KeyPress event", 0) == 0) press = true;
      if (line.rfind("KeyRelease event", 0) == 0) press = false;
      const auto at = line.find("XLookupString gives 1 bytes: ");
      if (press && at != std::string::npos) {
        const auto quote = line.find('"', at);
        if (quote != std::string::npos && quote + 1 < line.size()) out.push_back(line[quote + 1]);
      }
    }
    return out;
  }

 private:
  std::string display_;
  fs::path log_;
  pid_t pid_ = -1;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `size` bytes that repeat nowhere within a transfer block.
std::string patterned_bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = char(seed >> 24);
  }
  return out;
}

// What sox makes of `seconds` recorded from the monitor of sink "t" on
// the sound server `server`.
struct SoundStats {
  double max_amplitude = -1;
  double rough_hz = 0;  // what sox says of silence means nothing
};
base::Result<SoundStats> record_sound(const std::string& server, double seconds) {
  // In one channel: sox's rough frequency of interleaved stereo counts
  // crossings across both channels and comes out about a third too low.
  // A short fragment, or the server hands a short recording over late.
  const std::string bytes = std::to_string(int(48000 * 2 * seconds));
  auto r = test_support::run_command(
      {"sh", "-c",
       "parec --server \"$1\" -d t.monitor --latency-msec=20 --raw --format=s16le --rate=48000 --channels=1 | head -c \"$2\" | "
       "sox -t raw -r 48000 -e signed -b 16 -c 1 - -n stat 2>&1",
       "sh", server, bytes});
  if (!r.ok()) return std::move(r).error();
  SoundStats stats;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (line.rfind("Maximum amplitude", 0) == 0) stats.max_amplitude = std::atof(line.c_str() + colon + 1);
    if (line.rfind("Rough   frequency", 0) == 0) stats.rough_hz = std::atof(line.c_str() + colon + 1);
  }
  if (stats.max_amplitude < 0) return base::Error("sox said: " + r->out);
  return stats;
}

// The current code of a TOTP secret (base32), from oathtool.
base::Result<std::string> totp_code(const std::string& secret) {
  auto r = test_support::run_command({"oathtool", "--totp", "-b", secret});
  if (!r.ok()) return std::move(r).error();
  if (r->exit_code != 0 || r->out.size() < 6) return base::Error("oathtool: " + r->err);
  return r->out.substr(0, 6);
}

// `pemvo-agent rd 2fa enable` on `state`, answered as a person would: the
// secret it prints goes into an authenticator (oathtool) and the code back
// to its prompt. The secret, once the command has accepted the code.
base::Result<std::string> enable_second_factor(const fs::path& state) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return base::Error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    const std::string agent = std::string(PEMVO_BINARY_DIR) + "/agent/pemvo-agent";
    const std::string state_text = state.string();
    ::execle(agent.c_str(), agent.c_str(), "rd", "2fa", "enable", "--state", state_text.c_str(), nullptr,
             std::array<const char*, 4>{"PATH=/usr/bin:/bin", "HOME=/tmp", "NO_COLOR=1", nullptr}.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string said;
  auto read_until = [&](const std::string& needle) {
    char buf[4096];
    while (needle.empty() || said.find(needle) == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) return false;
      said.append(buf, size_t(n));
    }
    return true;
  };
  std::string secret;
  base::Status answered = base::Error("no prompt");
  if (read_until("確認：")) {
    const std::string before = "金鑰：";
    const auto at = said.find(before);
    const auto end = at == std::string::npos ? at : said.find("（", at);
    if (end != std::string::npos) secret = said.substr(at + before.size(), end - at - before.size());
    auto code = totp_code(secret);
    if (code.ok()) {
      const std::string line = *code + "\n";
      answered = ::write(in[1], line.data(), line.size()) == ssize_t(line.size()) ? base::ok_status()
                                                                                 : base::Error("write failed");
    } else {
      answered = std::move(code).error();
    }
  }
  ::close(in[1]);
  read_until("");
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!answered.ok()) return base::Error(answered.error().message() + ": " + said);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error("rd 2fa enable failed: " + said);
  return secret;
}

class DesktopE2e : public ::testing::Test {
 protected:
  static std::unique_ptr<XServer> host_display() {
    auto x = XServer::start_xorg_dummy(kHostWidth, kHostHeight);
    EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().message());
    return x.ok() ? std::move(*x) : nullptr;
  }

  // The host's log line of a session's end on `route`. The wait is generous:
  // on a loaded machine the host may take a while to be scheduled after the
  // desktop closes, and the normal case returns as soon as the line is there.
  bool host_logged_end(const std::string& route) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::istringstream lines(rig_.agent().log());
      for (std::string line; std::getline(lines, line);) {
        if (line.find("連線結束") != std::string::npos && line.find("route=" + route) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sets inputs by id: text values, or checked for booleans.
  static bool fill(WebDriver& wd, const Json& values) {
    auto r = wd.execute(R"(
      for (const [id, v] of Object.entries(arguments[0])) {
        const e = document.getElementById(id);
        if (typeof v === 'boolean') e.checked = v; else e.value = v;
      }
      return true;)",
                        Json::array({values}));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok();
  }
  static bool click(WebDriver& wd, const std::string& css) {
    auto element = wd.find(css);
    EXPECT_TRUE(element.ok()) << css << ": " << (element.ok() ? "" : element.error().message());
    if (!element.ok()) return false;
    auto clicked = wd.click(*element);
    EXPECT_TRUE(clicked.ok()) << css << ": " << (clicked.ok() ? "" : clicked.error().message());
    return clicked.ok();
  }
  static bool wait_alert(WebDriver& wd) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wd.alert_text().ok()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Fills the connect form but the ID for the rig's host and presses "連線".
  bool connect(bool force_relay) {
    const auto c = rig_.config(kPassword);
    rig_.punch({{"do", "lan"}});
    return fill(desk_.driver(), {{"server", c.connect.server},
                                 {"key", c.connect.key},
                                 {"relay", c.connect.relay},
                                 {"force-relay", force_relay},
                                 {"password", kPassword}}) &&
           click(desk_.driver(), "#go");
  }

  // The session view's route and secure badges once this session has set
  // both (the last one's stay until the view is shown again).
  base::Result<Json> badges() {
    return desk_.wait_for(R"(
      const text = (id) => document.getElementById(id).textContent;
      return document.getElementById('session').hidden || !text('route') || !text('secure') ? null
                                                                                           : [text('route'), text('secure')];)");
  }

  // Waits until the page draws a `width`×`height` picture; then the desktop
  // display's pixel that shows the point (fx, fy) of it, as fractions.
  std::function<std::array<int, 2>(double, double)> screen_points(uint32_t width, uint32_t height) {
    auto rect = desk_.wait_for(kScreenRect, Json::array({width, height}));
    EXPECT_TRUE(rect.ok()) << (rect.ok() ? "" : rect.error().message())
                           << *desk_.driver().execute("return document.getElementById('overlay').textContent;");
    if (!rect.ok()) return nullptr;
    const std::array<int, 4> window = desk_.window_geometry();
    const Json r = *rect;
    return [=](double fx, double fy) -> std::array<int, 2> {
      return {window[0] + int(r[0].get<double>() + fx * r[2].get<double>()),
              window[1] + int(r[1].get<double>() + fy * r[3].get<double>())};
    };
  }

  // Waits until the desktop's display shows `rgb` (±6 per channel) at
  // `at`; what it showed last.
  uint32_t wait_colour(std::array<int, 2> at, uint32_t rgb) {
    uint32_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = pixel(desk_.display(), at[0], at[1]);
      EXPECT_TRUE(p.ok()) << p.error().message();
      if (!p.ok()) return 0;
      seen = *p;
      if (close_colour(seen, rgb, 6)) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }

  static std::string server_of(const std::unique_ptr<test_support::SoundServer>& s) { return s ? s->server() : ""; }

  // Sound servers with one null sink "t" each: the host's, whose sound it
  // sends, and the desktop's, which the page plays to.
  std::unique_ptr<test_support::SoundServer> host_sound_ = test_support::SoundServer::start("s16le", 48000);
  std::unique_ptr<test_support::SoundServer> desk_sound_ = test_support::SoundServer::start("s16le", 48000);
  TempDir scratch_;  // the test's own files
  Rig rig_{host_display(), {"PULSE_SERVER=" + server_of(host_sound_)}};
  Desktop desk_{server_of(desk_sound_)};
};

TEST_F(DesktopE2e, SignInConnectByEitherRoadSeeTheScreenAndHangUp) {
  ASSERT_TRUE(rig_.ready());
  ASSERT_TRUE(desk_.ready());
  auto& wd = desk_.driver();
  ASSERT_TRUE(desk_.wait_for(kPageReady).ok());

  // Sign-in with an e-mail code; the device list holds the host, and
  // clicking it fills the ID.
  auto api = test_support::FixtureProcess::start(
      {"/usr/bin/python3", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/desktop/api_server.py"});
  ASSERT_TRUE(api.ok()) << api.error().message();
  ASSERT_TRUE((*api)->command({{"cmd", "login_flow"}, {"code", "246810"}, {"token", "tok-e2e"}}));
  ASSERT_TRUE((*api)->command({{"cmd", "answer"}, {"path", "/api/ab/personal"}, {"status", 200},
                               {"json", {{"guid", "mine"}}}}));
  ASSERT_TRUE((*api)->command({{"cmd", "answer"}, {"path", "/api/ab/shared/profiles"}, {"status", 200},
                               {"json", {{"data", Json::array()}}}}));
  const std::string host_id = rig_.identity().id;
  ASSERT_TRUE((*api)->command(
      {{"cmd", "answer"}, {"path", "/api/ab/peers"}, {"status", 200},
       {"json", {{"data", {{{"id", host_id}, {"alias", "e2e"}, {"hostname", "e2e-host"}, {"platform", "Linux"}}}}}}}));
  ASSERT_TRUE(fill(wd, {{"api-url", "http://127.0.0.1:" + std::to_string((*api)->ready()["port"].get<int>())},
                        {"account-name", "someone@example.com"},
                        {"account-password", "account-pass"}}));
  ASSERT_TRUE(click(wd, "#account-form button[type=submit]"));
  ASSERT_TRUE(wait_alert(wd)) << desk_.log() << *wd.execute("return document.getElementById('account-message').textContent;")
                              << Json((*api)->all([](const Json&) { return true; }));
  ASSERT_TRUE(wd.alert_send("246810").ok());
  ASSERT_TRUE(wd.alert_accept().ok());
  auto listed = desk_.wait_for("return document.querySelector('#devices button') ? "
                               "document.querySelector('#devices').textContent : null;");
  ASSERT_TRUE(listed.ok()) << *wd.execute("return document.getElementById('account-message').textContent;");
  EXPECT_NE(listed->get<std::string>().find(host_id), std::string::npos) << *listed;
  ASSERT_TRUE(click(wd, "#devices button"));
  EXPECT_EQ(wd.execute("return document.getElementById('peer').value.replace(/\\s/g, '');")->get<std::string>(),
            host_id);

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
    const char* badge;
  };
  for (const Road road : {Road{true, "relay", "經中繼"}, Road{false, "lan", "同網段直連"}}) {
    SCOPED_TRACE(road.route);
    ASSERT_TRUE(connect(road.force_relay));
    auto shown = badges();
    ASSERT_TRUE(shown.ok()) << *wd.execute("return document.getElementById('home-msg').textContent;")
                            << rig_.agent().log();
    EXPECT_EQ(*shown, (Json{road.badge, "🔒 端對端加密"}));

    // The host's colours on the desktop's screen, read back from its X server.
    const auto at = screen_points(kHostWidth, kHostHeight);
    ASSERT_TRUE(at);
    for (const auto& spot : spots) {
      const uint32_t seen = wait_colour(at(spot.fx, spot.fy), spot.rgb);
      EXPECT_TRUE(close_colour(seen, spot.rgb, 6))
          << "at " << spot.fx << "," << spot.fy << " wanted " << hex(spot.rgb) << " saw " << hex(seen)
          << *wd.execute("return document.getElementById('stats').textContent;");
    }

    if (road.force_relay) {
      // Typing on the desktop's display into the focused screen reaches the
      // host's focused window as the same text, Shift and digits included.
      TypingTarget target(rig_.display(), scratch_.path() / "xev.log");
      ASSERT_TRUE(target.focus());
      ASSERT_TRUE(click(wd, "#screen"));
      const std::string typed = "Pemvo 42!";
      auto r = test_support::run_command({"env", "DISPLAY=" + desk_.display(), "xdotool", "search", "--onlyvisible",
                                          "--name", "^Pemvo$", "windowfocus", "--sync"});
      ASSERT_TRUE(r.ok() && r->exit_code == 0);
      r = test_support::run_command({"env", "DISPLAY=" + desk_.display(), "xdotool", "type", "--delay", "30", typed});
      ASSERT_TRUE(r.ok() && r->exit_code == 0);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (target.text() != typed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(target.text(), typed);

      // The clipboard both ways, each text arriving once and not coming back.
      auto put = [](const std::string& display, const std::string& text) {
        auto r = test_support::run_command(
            {"sh", "-c", "printf %s \"$2\" | DISPLAY=\"$1\" xclip -selection clipboard -i >/dev/null 2>&1", "sh",
             display, text});
        return r.ok() && r->exit_code == 0;
      };
      auto arrives = [](const std::string& display, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
          auto r = test_support::run_command({"env", "DISPLAY=" + display, "xclip", "-selection", "clipboard", "-o"});
          if (r.ok() && r->out == text) return true;
          std::this_thread::sleep_for(100ms);
        }
        return false;
      };
      if (!wd.execute("return document.getElementById('clipboard-sync').checked;")->get<bool>()) {
        ASSERT_TRUE(click(wd, "#clipboard-sync"));
      }
      ASSERT_TRUE(click(wd, "#screen"));  // the page reads the clipboard while it has the focus
      ASSERT_TRUE(put(rig_.display(), "從主機 host-1"));
      EXPECT_TRUE(arrives(desk_.display(), "從主機 host-1"));
      ASSERT_TRUE(put(desk_.display(), "從桌面 desk-2"));
      EXPECT_TRUE(arrives(rig_.display(), "從桌面 desk-2"));
      EXPECT_TRUE(arrives(desk_.display(), "從桌面 desk-2"));

      // Files: an upload of one block and a byte, confirmed, lands whole in
      // the host's folder; a download saved through the save dialog arrives
      // whole and leaves no partial file behind.
      TempDir host_folder;
      const std::string uploaded = patterned_bytes(131073, 1), downloaded = patterned_bytes(300000, 2);
      std::ofstream(host_folder / "down.bin", std::ios::binary) << downloaded;
      ASSERT_TRUE(click(wd, "#b-files"));
      ASSERT_TRUE(fill(wd, {{"files-path", host_folder.path().string()}}));
      ASSERT_TRUE(click(wd, "#files-go"));
      constexpr const char* kListed = R"(
        return [...document.querySelectorAll('#files-list button')].some((b) => b.textContent.includes(arguments[0]))
            || null;)";
      ASSERT_TRUE(desk_.wait_for(kListed, Json::array({"down.bin"})).ok());
      // The file as the picker hands it over (the driver's typing into a
      // file input never returns); the page's confirm box would block this
      // script, so the change comes after it.
      ASSERT_TRUE(wd.execute(R"(
        const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
        const chosen = new DataTransfer();
        chosen.items.add(new File([bytes], 'up.bin'));
        const picker = document.getElementById('files-upload');
        picker.files = chosen.files;
        setTimeout(() => picker.dispatchEvent(new Event('change')), 0);
        return true;)",
                             Json::array({base::base64_encode(uploaded)}))
                      .ok());
      ASSERT_TRUE(wait_alert(wd));
      EXPECT_EQ(*wd.alert_text(), "將「up.bin」上傳到 " + host_folder.path().string() + "？同名檔案會覆蓋。");
      ASSERT_TRUE(wd.alert_accept().ok());
      constexpr const char* kProgress = "return document.getElementById('files-progress').textContent;";
      // Once done the folder is listed again, with the new file in it.
      ASSERT_TRUE(desk_.wait_for(kListed, Json::array({"up.bin"})).ok()) << *wd.execute(kProgress);
      EXPECT_EQ(*wd.execute(kProgress), "傳送完成");
      EXPECT_TRUE(read_file(host_folder / "up.bin") == uploaded) << fs::file_size(host_folder / "up.bin");

      const fs::path saved_folder = desk_.dir() / "saved";
      fs::create_directories(saved_folder);
      ASSERT_TRUE(wd.execute(R"(
        for (const b of document.querySelectorAll('#files-list button')) if (b.textContent.includes('down.bin')) b.click();
        return true;)").ok());
      ASSERT_TRUE(desk_.answer_save_dialog(saved_folder / "down.bin"));
      ASSERT_TRUE(desk_.wait_for("return document.getElementById('files-progress').textContent === '傳送完成' || null;")
                      .ok())
          << *wd.execute(kProgress);
      EXPECT_TRUE(read_file(saved_folder / "down.bin") == downloaded);
      std::vector<std::string> left;
      for (const auto& e : fs::directory_iterator(saved_folder)) left.push_back(e.path().filename().string());
      EXPECT_EQ(left, std::vector<std::string>{"down.bin"});
      ASSERT_TRUE(click(wd, "#files-close"));

      // Sound: the host's 1 kHz tone plays on the desktop's sink while sound
      // is on, and nothing once it is off again.
      ASSERT_TRUE(host_sound_ && desk_sound_);
      const auto tone = scratch_.path() / "tone.raw";
      auto made = test_support::run_command({"sox", "-n", "-r", "48000", "-e", "signed", "-b", "16", "-c", "2",
                                             "-t", "raw", tone.string(), "synth", "30", "sine", "1000", "vol", "0.4"});
      ASSERT_TRUE(made.ok() && made->exit_code == 0);
      const int player = test_support::start_process({"pacat", "--server", host_sound_->server(), "--raw",
                                                      "--format=s16le", "--rate=48000", "--channels=2", tone.string()});
      ASSERT_GT(player, 0);
      struct Stop {
        int pid;
        ~Stop() {
          ::kill(pid, SIGTERM);
          ::waitpid(pid, nullptr, 0);
        }
      } stop_player{player};
      // Waits until a short recording is loud (or silent); the last one's figures.
      auto settle = [&](bool loud) {
        SoundStats last;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
          auto got = record_sound(desk_sound_->server(), 0.2);
          if (!got.ok()) break;
          last = *got;
          if (loud ? last.max_amplitude > 0.1 : last.max_amplitude < 0.001) break;
        }
        return last;
      };
      EXPECT_EQ(*wd.execute("return document.getElementById('b-audio').textContent;"), "聲音：關");
      ASSERT_TRUE(click(wd, "#b-audio"));
      EXPECT_EQ(*wd.execute("return document.getElementById('b-audio').textContent;"), "聲音：開");
      EXPECT_GT(settle(true).max_amplitude, 0.1) << *wd.execute("return document.getElementById('home-msg').textContent;");
      auto heard = record_sound(desk_sound_->server(), 2);
      ASSERT_TRUE(heard.ok()) << heard.error().message();
      EXPECT_NEAR(heard->rough_hz, 1000, 50);
      ASSERT_TRUE(click(wd, "#b-audio"));
      EXPECT_EQ(*wd.execute("return document.getElementById('b-audio').textContent;"), "聲音：關");
      EXPECT_LT(settle(false).max_amplitude, 0.001);
      auto quiet = record_sound(desk_sound_->server(), 2);
      ASSERT_TRUE(quiet.ok()) << quiet.error().message();
      EXPECT_LT(quiet->max_amplitude, 0.001);
    }

    // "中斷": the home view comes back with no message, every side ends
    // the session, and the application's late `ended` changes nothing.
    ASSERT_TRUE(click(wd, "#hangup"));
    EXPECT_TRUE(desk_.wait_for("return document.getElementById('home').hidden ? null : true;").ok());
    if (road.force_relay) {
      EXPECT_TRUE(rig_.relay().wait_for("pipe_end", 10s));
    }
    EXPECT_TRUE(host_logged_end(road.route)) << rig_.agent().log() << "\nthe desktop:\n" << desk_.log();
    EXPECT_EQ(*wd.execute("return [document.getElementById('home').hidden, "
                          "document.getElementById('home-msg').textContent];"),
              Json::parse(R"([false, ""])"));
  }
}

// A second run: the host asks for a second factor, enrolled with `rd 2fa
// enable`, and has two monitors, either of which the page shows.
TEST_F(DesktopE2e, SecondFactorThenEitherOfTwoMonitors) {
  ASSERT_TRUE(rig_.ready());
  ASSERT_TRUE(desk_.ready());
  auto& wd = desk_.driver();
  ASSERT_TRUE(desk_.wait_for(kPageReady).ok());
  auto secret = enable_second_factor(rig_.state());
  ASSERT_TRUE(secret.ok()) << secret.error().message();

  // Two monitors side by side, each painted its own colour.
  const uint32_t half = kHostWidth / 2;
  const std::string size = std::to_string(half) + "/254x" + std::to_string(kHostHeight) + "/286";
  for (const auto& [name, at, output] : {std::tuple{"left", "+0+0", "DUMMY0"}, std::tuple{"right", "+960+0", "none"}}) {
    auto r = test_support::run_command(
        {"env", "DISPLAY=" + rig_.display(), "xrandr", "--setmonitor", name, size + at, output});
    ASSERT_TRUE(r.ok() && r->exit_code == 0) << (r.ok() ? r->err : r.error().message());
  }
  const uint32_t colours[] = {0xc03020, 0x3050d0};
  auto painter = test_support::XPainter::connect(rig_.display());
  ASSERT_TRUE(painter.ok());
  ASSERT_TRUE((*painter)->fill(0, 0, half, kHostHeight, colours[0]).ok());
  ASSERT_TRUE((*painter)->fill(half, 0, half, kHostHeight, colours[1]).ok());

  ASSERT_TRUE(fill(wd, {{"peer", rig_.identity().id}}));
  ASSERT_TRUE(connect(false));

  // The password is right; the host then asks for the code. A wrong one
  // is refused with its own text, the right one lets the session in.
  constexpr const char* kAsked = R"(
    const d = document.getElementById('tfa-dlg');
    return d.open && document.getElementById('tfa-why').textContent === arguments[0] ? true : null;)";
  ASSERT_TRUE(desk_.wait_for(kAsked, Json::array({"對方開了兩步驟驗證：輸入對方驗證器 App 上的 6 位數。"})).ok())
      << rig_.agent().log();
  auto code = totp_code(*secret);
  ASSERT_TRUE(code.ok()) << code.error().message();
  char wrong[8];
  std::snprintf(wrong, sizeof wrong, "%06d", (std::atoi(code->c_str()) + 500000) % 1000000);
  ASSERT_TRUE(fill(wd, {{"tfa-input", wrong}}));
  ASSERT_TRUE(click(wd, "#tfa-form button[type=submit]"));
  ASSERT_TRUE(desk_.wait_for(kAsked, Json::array({"驗證碼錯誤，再輸入一次。"})).ok()) << rig_.agent().log();
  code = totp_code(*secret);
  ASSERT_TRUE(code.ok()) << code.error().message();
  ASSERT_TRUE(fill(wd, {{"tfa-input", *code}}));
  ASSERT_TRUE(click(wd, "#tfa-form button[type=submit]"));
  auto shown = badges();
  ASSERT_TRUE(shown.ok()) << rig_.agent().log();
  EXPECT_EQ(*shown, (Json{"同網段直連", "🔒 端對端加密"}));

  // The display select offers both monitors; the one shown, then the other.
  auto options = desk_.wait_for(R"(
    const s = document.getElementById('display');
    return s.hidden ? null : [s.value, [...s.options].map((o) => o.textContent)];)");
  ASSERT_TRUE(options.ok());
  EXPECT_EQ((*options)[1], (Json{"螢幕 1（960×1080）", "螢幕 2（960×1080）"}));
  const int first = std::atoi((*options)[0].get<std::string>().c_str());
  ASSERT_TRUE(first == 0 || first == 1) << *options;
  for (const int display : {first, 1 - first}) {
    SCOPED_TRACE(display);
    if (display != first) {
      ASSERT_TRUE(click(wd, "#display option[value='" + std::to_string(display) + "']"));
    }
    const auto at = screen_points(half, kHostHeight);
    ASSERT_TRUE(at);
    for (const auto& [fx, fy] : {std::pair{0.5, 0.5}, std::pair{0.1, 0.1}, std::pair{0.9, 0.9}}) {
      const uint32_t seen = wait_colour(at(fx, fy), colours[display]);
      EXPECT_TRUE(close_colour(seen, colours[display], 6)) << "wanted " << hex(colours[display]) << " saw " << hex(seen);
    }
  }

  ASSERT_TRUE(click(wd, "#hangup"));
  EXPECT_TRUE(host_logged_end("lan")) << rig_.agent().log() << "\nthe desktop:\n" << desk_.log();
}

}  // namespace
}  // namespace pemvo::desktop_e2e
