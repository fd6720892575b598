// The desktop shell's goals, on private Xvfb servers the bench starts:
//
// - start-up to the first painted page: pemvo-desktop against a bare web view
//   window (this program with --bare-window) loading the same page, runs
//   interleaved, time until the page's background shows on the screen
//   (goal: median ratio <= 1.3). Both run with the same renderer setting,
//   WEBKIT_DISABLE_DMABUF_RENDERER=1, the one pemvo-desktop picks itself on a
//   machine without a GPU render node;
// - rd_close -> `ended` on the events channel while a stub session sends 60
//   video frames a second (goal: p95 <= 50 ms);
// - the video channel against base64 in JSON replies to the page's calls,
//   200 KB packets (goal: >= 3x the throughput), and the channel's latency at
//   60 packets a second (goal: p95 <= 5 ms);
// - the unsent video a page that stops reading piles up (goal: at most
//   64 MiB plus the key frames that arrived while over it).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/child_process.h"
#include "../support/counting_heap.h"
#include "base/async.h"
#include "base/encoding.h"
#include "base/thread.h"
#include "main/dispatcher.h"
#include "main/sessions.h"
#include "main/shell.h"
#include "page_script.h"
#include "platform/autostart.h"
#include "platform/env.h"
#include "test_support/process.h"
#include "test_support/x_server.h"

namespace {

using namespace pemvo;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using desktop::PageChannel;
using desktop::PageChannelPtr;
namespace fs = std::filesystem;

constexpr size_t kPacket = 200 * 1024;
constexpr uint64_t kStalledChannel = 1'000'000;  // a channel the page never polls

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// --- the bare window: what WebKitGTK alone does for the same page ---------

int bare_window(const char* uri) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// --- start-up ---------------------------------------------------------------

// Reads single pixels of a display's root window.
class PixelProbe {
 public:
  explicit PixelProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~PixelProbe() { xcb_disconnect(c_); }
  uint32_t rgb(int16_t x, int16_t y) const {
    auto* r = xcb_get_image_reply(c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, 1, 1, ~0u),
                                  nullptr);
    if (!r) return 0;
    const uint8_t* p = xcb_get_image_data(r);
    const uint32_t v = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    free(r);
    return v;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

// The page's body background (light scheme), left of its centred cards.
constexpr uint32_t kPageBackground = 0xf4f6fa;
constexpr int16_t kProbeX = 24, kProbeY = 300;

struct StartupPlace {
  std::unique_ptr<test_support::XServer> x;
  test_support::TempDir dir;
  pid_t bus = -1;
  std::vector<std::pair<std::string, std::string>> env;

  StartupPlace() {
    x = std::move(*test_support::XServer::start_xvfb({.width = 1280, .height = 800}));
    for (auto d : {"rt", "cfg", "etc", "cache", "data"}) fs::create_directories(dir / d);
    fs::permissions(dir / "rt", fs::perms::owner_all);
    const std::string bus_address = "unix:path=" + (dir / "bus").string();
    bus = bench::spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                        "--address=" + bus_address});
    while (!fs::exists(dir / "bus")) std::this_thread::sleep_for(5ms);
    env = {{"DISPLAY", x->display()},
           {"HOME", dir.path().string()},
           {"XDG_RUNTIME_DIR", (dir / "rt").string()},
           {"XDG_CONFIG_HOME", (dir / "cfg").string()},
           {"XDG_CONFIG_DIRS", (dir / "etc").string()},
           {"XDG_CACHE_HOME", (dir / "cache").string()},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"DBUS_SESSION_BUS_ADDRESS", bus_address},
           {"NO_AT_BRIDGE", "1"},
           // The same renderer for both sides, whatever the machine has.
           {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  }
  ~StartupPlace() { bench::stop(bus); }

  // Milliseconds from the start of `argv` until the page's background is on
  // the screen; the program is stopped and its window gone on return.
  double start_until_painted(const std::vector<std::string>& argv) {
    PixelProbe probe(x->display());
    const auto t0 = Steady::now();
    const pid_t pid = bench::spawn(argv, env);
    double ms = -1;
    while (Steady::now() - t0 < 60s) {
      if (probe.rgb(kProbeX, kProbeY) == kPageBackground) {
        ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    bench::stop(pid);
    while (probe.rgb(kProbeX, kProbeY) == kPageBackground) std::this_thread::sleep_for(2ms);
    return ms;
  }
};

std::string g_self;

void BM_StartupToFirstPaint(benchmark::State& state) {
  StartupPlace place;
  const std::vector<std::string> ours = {PEMVO_DESKTOP_BINARY};
  const std::vector<std::string> bare = {g_self, "--bare-window", std::string("file://") + PEMVO_DESKTOP_PAGE};
  place.start_until_painted(ours);  // warm the page cache for both
  place.start_until_painted(bare);
  std::vector<double> ours_ms, bare_ms;
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) {
      // Alternating, so that both see the same load on a shared machine.
      bare_ms.push_back(place.start_until_painted(bare));
      ours_ms.push_back(place.start_until_painted(ours));
    }
    state.SetIterationTime((percentile(ours_ms, 0.5) + percentile(bare_ms, 0.5)) / 1000);
  }
  if (std::count(ours_ms.begin(), ours_ms.end(), -1.0) || std::count(bare_ms.begin(), bare_ms.end(), -1.0)) {
    state.SkipWithError("a window never showed the page");
    return;
  }
  state.counters["ours_ms"] = percentile(ours_ms, 0.5);
  state.counters["bare_ms"] = percentile(bare_ms, 0.5);
  state.counters["ratio"] = percentile(ours_ms, 0.5) / percentile(bare_ms, 0.5);
}

// --- the shell in this process ---------------------------------------------

std::atomic<bool> g_flood_done{false};     // the flood has handed over all its frames
std::atomic<bool> g_flood_waiting{false};  // the flood waits for room in the session's queue
std::atomic<bool> g_over_cap{false};       // the stalled page's channel holds more than the cap
std::atomic<int> g_flood_sent{0};
std::atomic<int> g_refreshes{0};

// Over the cap the pump takes nothing more while the page stays stalled, so
// a flood waiting for room then waits for good.
bool flood_held_back() { return g_flood_done || (g_over_cap && g_flood_waiting); }

// A page channel that records what the real one holds unsent after each send.
class MeasuredChannel : public PageChannel {
 public:
  explicit MeasuredChannel(PageChannelPtr inner) : inner_(std::move(inner)) {}
  bool send_text(std::string text, Held held) override { return inner_->send_text(std::move(text), std::move(held)); }
  bool send_text_parts(std::vector<std::string> parts, Held held) override {
    return inner_->send_text_parts(std::move(parts), std::move(held));
  }
  bool send_binary(std::vector<uint8_t> bytes, Held held) override {
    const bool key = bytes.size() > 1 && bytes[1] == 1;
    const size_t size = bytes.size();
    if (key && inner_->unsent_bytes() + size > desktop::SessionLimits{}.unsent) key_over_cap += size;
    const bool sent = inner_->send_binary(std::move(bytes), std::move(held));
    peak_unsent = std::max(peak_unsent.load(), inner_->unsent_bytes());
    if (inner_->unsent_bytes() > desktop::SessionLimits{}.unsent) {
      g_over_cap = true;
      g_main_context_wakeup(nullptr);  // the bench waits in the window's main loop
    }
    return sent;
  }
  size_t unsent_bytes() const override { return inner_->unsent_bytes(); }
  void when_at_most(size_t bytes, std::function<void()> fn) override { inner_->when_at_most(bytes, std::move(fn)); }

  std::atomic<size_t> peak_unsent{0};
  std::atomic<size_t> key_over_cap{0};

 private:
  PageChannelPtr inner_;
};

rd_client::SessionOutput video_output(size_t size, bool key) {
  rd_viewer::ScreenFrame frame;
  frame.key = key;
  frame.codec = 2;
  frame.data = rd_proto::Bytes(std::vector<uint8_t>(size, key ? 0x4b : 0x44));
  return rd_client::output::Video{std::move(frame), nullptr};
}

// The stub session. Peer "stream": 60 frames of 50 KB a second (a key frame
// each second) until the hang-up. Peer "flood": 600 frames of 1 MB as fast
// as they go (a 2 MB key frame every 32), then waits for the hang-up; held
// back by a stalled page, it waits in its send as a real session waits for
// room, until the hang-up.
base::Task<rd_client::SessionEnd> stub_session(rd_client::SessionConfig config,
                                               base::Receiver<rd_client::SessionInput> in,
                                               base::Sender<rd_client::SessionOutput> out) {
  using rd_client::SessionInput;
  if (config.viewer.peer_id == "flood") {
    for (int n = 0; n < 600; ++n) {
      auto frame = video_output(n % 32 == 0 ? 2u << 20 : 1u << 20, n % 32 == 0);
      const auto tried = out.try_send(std::move(frame));  // leaves `frame` as it was unless sent
      if (tried == base::TrySend::Closed) co_return std::nullopt;
      if (tried == base::TrySend::Full) {
        g_flood_waiting = true;
        g_main_context_wakeup(nullptr);
        const bool sent = co_await out.send(std::move(frame));
        g_flood_waiting = false;
        if (!sent) co_return std::nullopt;
      }
      g_flood_sent = n + 1;
      while (auto item = in.try_receive()) {
        if (auto* c = std::get_if<rd_client::input::Command>(&*item)) {
          if (std::holds_alternative<rd_viewer::command::RefreshDisplay>(c->command)) ++g_refreshes;
        }
      }
    }
    g_flood_done = true;
    g_main_context_wakeup(nullptr);
    while (auto item = co_await in.receive()) {
      if (std::holds_alternative<rd_client::input::Close>(*item)) break;
    }
    co_return std::nullopt;
  }
  auto next = Steady::now();
  for (int n = 0;; ++n) {
    const auto wait = std::max(next - Steady::now(), Steady::duration::zero());
    auto item = co_await base::with_timeout(wait, in.receive());
    if (item) {
      if (!*item || std::holds_alternative<rd_client::input::Close>(**item)) co_return std::nullopt;
      continue;
    }
    auto frame = video_output(50 * 1024, n % 60 == 0);
    if (!co_await out.send(std::move(frame))) co_return std::nullopt;
    next += std::chrono::microseconds(16'667);
  }
}

uint64_t number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  return at == std::string_view::npos ? 0 : std::strtoull(std::string(text.substr(at + key.size())).c_str(), nullptr, 10);
}

std::vector<uint8_t> stamped_packet(uint32_t n) {
  std::vector<uint8_t> p(kPacket, static_cast<uint8_t>(n));
  const auto us = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(us >> (8 * i));
  return p;
}

class Window {
 public:
  Window() {
    x_ = std::move(*test_support::XServer::start_xvfb());
    setenv("DISPLAY", x_->display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    gtk_init(nullptr, nullptr);
    io_thread_ = base::OwnedThread([this](const base::CancelToken&) {
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
    sessions_ = std::make_unique<desktop::Sessions>(io_.get_executor(), stub_session, [] { return std::string("b"); });
    services_.sessions = sessions_.get();
    services_.downloads = &downloads_;
    services_.settings = {dir_ / "cfg", dir_ / "server.json"};
    autostart_ = std::make_unique<platform::Autostart>(
        platform::Env::fixed({{"XDG_CONFIG_DIRS", (dir_ / "etc").string()}, {"XDG_CONFIG_HOME", (dir_ / "home").string()}}),
        platform::AutostartEntry{"Pemvo Desktop", "pemvo-desktop", "/opt/pemvo/pemvo-desktop", {"--background"}});
    services_.autostart = autostart_.get();
    services_.clipboard = []() -> base::Result<platform::Clipboard*> { return base::Error("no clipboard here"); };
    services_.account = [](std::string_view, desktop::IpcArgs, desktop::Respond respond) {
      respond(desktop::IpcReply{false, "\"no account here\""});
    };
    services_.channel = [this](uint64_t id) -> PageChannelPtr {
      if (id != kStalledChannel) return shell_->channel(id);
      stalled_ = std::make_shared<MeasuredChannel>(shell_->channel(id));
      return stalled_;
    };
    shell_ = std::move(*desktop::Shell::create([this](std::string_view c, desktop::IpcArgs a, desktop::Respond r) {
      if (c == "bench_base64") return base64_reply(std::move(r)), true;
      if (c == "bench_stream") return stream(a.value_or(""), std::move(r)), true;
      return desktop::dispatch(services_, c, a, std::move(r));
    }));
    shell_->show();
    spin_until([&] { return !webkit_web_view_is_loading(shell_->view()); });
  }

  ~Window() {
    sender_.stop_and_join();
    io_.stop();
    io_thread_.stop_and_join();
    stalled_.reset();
    shell_.reset();
    sessions_.reset();
    // The display stays open in GTK until the process ends; its server goes
    // with this object.
  }

  static void spin_until(const std::function<bool()>& done) {
    while (!done()) g_main_context_iteration(nullptr, TRUE);
  }

  // Runs an async function body in the page; its result as JSON text.
  std::string run_js(const std::string& body) {
    return desktop::run_page_script(shell_->view(), body, std::chrono::minutes(5)).value_or("timed out");
  }

  // A page load: the old page's channels go with it.
  void reload() {
    webkit_web_view_reload(shell_->view());
    spin_until([&] { return webkit_web_view_is_loading(shell_->view()); });
    spin_until([&] { return !webkit_web_view_is_loading(shell_->view()); });
  }

  MeasuredChannel* stalled() const { return stalled_.get(); }

 private:
  // The anchor: one packet as base64 in the JSON reply, encoded per call
  // as each frame would be.
  void base64_reply(desktop::Respond respond) {
    const auto packet = stamped_packet(++served_);
    std::string json = "\"" + base::base64_encode(packet.data(), packet.size()) + "\"";
    respond(desktop::IpcReply{true, std::move(json)});
  }

  // {channel, count, interval_us}: sends `count` packets on the channel from
  // another thread, paced, or (interval 0) as fast as the page takes them.
  void stream(std::string_view args, desktop::Respond respond) {
    PageChannelPtr ch = shell_->channel(number_after(args, "\"__channel__\":"));
    const auto count = static_cast<uint32_t>(number_after(args, "\"count\":"));
    const auto interval = std::chrono::microseconds(number_after(args, "\"interval_us\":"));
    sender_ = base::OwnedThread([ch, count, interval](const base::CancelToken& stop) {
      const auto t0 = Steady::now();
      for (uint32_t n = 0; n < count && !stop.is_cancelled(); ++n) {
        if (interval.count() > 0) {
          std::this_thread::sleep_until(t0 + n * interval);
        } else {
          // Keeps a few packets queued: enough that the page never waits.
          while (ch->unsent_bytes() > 8 * kPacket && !stop.is_cancelled()) std::this_thread::sleep_for(50us);
        }
        ch->send_binary(stamped_packet(n));
      }
    });
    respond(desktop::IpcReply{true, "null"});
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::XServer> x_;
  boost::asio::io_context io_;
  base::OwnedThread io_thread_;
  desktop::Downloads downloads_;
  std::unique_ptr<desktop::Sessions> sessions_;
  desktop::IpcServices services_;
  std::unique_ptr<platform::Autostart> autostart_;
  std::unique_ptr<desktop::Shell> shell_;
  std::shared_ptr<MeasuredChannel> stalled_;
  base::OwnedThread sender_;
  uint32_t served_ = 0;
};

Window& window() {
  static Window w;
  return w;
}

std::vector<double> numbers(const std::string& json_array) {
  std::vector<double> out;
  const char* p = json_array.c_str();
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end != p) {
      out.push_back(v);
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

void BM_CloseToEndedUnderVideo(benchmark::State& state) {
  Window& w = window();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto got = numbers(w.run_js(R"(
      const out = [];
      for (let i = 0; i < 40; ++i) {
        const events = new pemvo.Channel(), video = new pemvo.Channel();
        let frames = 0;
        const playing = new Promise((r) => { video.onmessage = () => { if (++frames === 6) r(); }; });
        const ended = new Promise((r) => { events.onmessage = (m) => { if (m.type === 'ended') r(performance.now()); }; });
        const id = await pemvo.invoke('rd_connect', {opts: {peer_id: 'stream'}, events, video});
        await playing;
        const t0 = performance.now();
        await pemvo.invoke('rd_close', {id});
        out.push((await ended) - t0);
      }
      return out;)"));
    ms.insert(ms.end(), got.begin(), got.end());
    state.SetIterationTime(std::max(percentile(got, 0.5), 0.001) / 1000);
    w.reload();
  }
  if (ms.empty()) return state.SkipWithError("the page measured nothing");
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

constexpr int kThroughputPackets = 300;

// Milliseconds for the page to receive kThroughputPackets packets on a
// channel, or -1 when bytes went missing.
double channel_run(Window& w) {
  const auto got = numbers(w.run_js(R"(
    const n = )" + std::to_string(kThroughputPackets) + R"(, ch = new pemvo.Channel();
    let count = 0, bytes = 0;
    const done = new Promise((r) => { ch.onmessage = (b) => { bytes += b.byteLength; if (++count === n) r(); }; });
    const t0 = performance.now();
    await pemvo.invoke('bench_stream', {channel: ch, count: n, interval_us: 0});
    await done;
    return [performance.now() - t0, bytes];)"));
  w.reload();
  return got.size() == 2 && got[1] == double(kThroughputPackets * kPacket) ? got[0] : -1;
}

// The same packets as base64 in JSON replies: four calls in flight, each
// reply decoded to bytes as video needs.
double base64_run(Window& w) {
  const auto got = numbers(w.run_js(R"(
    const n = )" + std::to_string(kThroughputPackets) + R"(;
    const decode = (s) => {
      const bin = atob(s), a = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; ++i) a[i] = bin.charCodeAt(i);
      return a;
    };
    let bytes = 0;
    const inflight = [];
    const t0 = performance.now();
    for (let i = 0; i < n; ++i) {
      inflight.push(pemvo.invoke('bench_base64'));
      if (inflight.length === 4) bytes += decode(await inflight.shift()).length;
    }
    while (inflight.length) bytes += decode(await inflight.shift()).length;
    return [performance.now() - t0, bytes];)"));
  return got.size() == 2 && got[1] == double(kThroughputPackets * kPacket) ? got[0] : -1;
}

void BM_VideoChannelAgainstBase64Replies(benchmark::State& state) {
  Window& w = window();
  std::vector<double> channel_ms, base64_ms;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      // Alternating, so that both see the same load on a shared machine.
      channel_ms.push_back(channel_run(w));
      base64_ms.push_back(base64_run(w));
    }
    state.SetIterationTime(percentile(channel_ms, 0.5) / 1000);
  }
  if (std::count(channel_ms.begin(), channel_ms.end(), -1.0) || std::count(base64_ms.begin(), base64_ms.end(), -1.0)) {
    return state.SkipWithError("bytes went missing");
  }
  const double mb = kThroughputPackets * double(kPacket) / 1e6;
  state.counters["channel_MBps"] = mb / (percentile(channel_ms, 0.5) / 1000);
  state.counters["base64_MBps"] = mb / (percentile(base64_ms, 0.5) / 1000);
  state.counters["ratio"] = percentile(base64_ms, 0.5) / percentile(channel_ms, 0.5);
}

void BM_VideoChannelLatencyAt60(benchmark::State& state) {
  Window& w = window();
  std::vector<double> ms;
  for (auto _ : state) {
    // The sender stamps each packet with the wall clock; the page reads its
    // own on arrival. The channel's first answer is under way before the
    // timed packets, as a session's video channel is long before its first
    // frame: its opening held the first packets back by up to 90 ms, which
    // alone made the 95th percentile.
    const auto got = numbers(w.run_js(R"(
      const n = 180, ch = new pemvo.Channel(), out = [];
      const opened = new Promise((r) => { ch.onmessage = r; });
      await pemvo.invoke('bench_stream', {channel: ch, count: 1, interval_us: 0});
      await opened;
      const done = new Promise((r) => {
        ch.onmessage = (b) => {
          const now = (performance.timeOrigin + performance.now()) * 1000;
          out.push((now - Number(new DataView(b).getBigUint64(0, true))) / 1000);
          if (out.length === n) r();
        };
      });
      await pemvo.invoke('bench_stream', {channel: ch, count: n, interval_us: 16667});
      await done;
      return out;)"));
    ms.insert(ms.end(), got.begin(), got.end());
    state.SetIterationTime(std::max(percentile(got, 0.5), 0.001) / 1000);
    w.reload();
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}

void BM_UnsentVideoOfAStalledPage(benchmark::State& state) {
  Window& w = window();
  for (auto _ : state) {
    g_flood_done = false;
    g_flood_waiting = false;
    g_over_cap = false;
    g_flood_sent = 0;
    g_refreshes = 0;
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    const std::string id = w.run_js(R"(
      const events = new pemvo.Channel();
      const video = {toJSON() { return {__channel__: )" + std::to_string(kStalledChannel) + R"(}; }};
      return await pemvo.invoke('rd_connect', {opts: {peer_id: 'flood'}, events, video});)");
    Window::spin_until(flood_held_back);
    g_counting = false;
    w.run_js("await pemvo.invoke('rd_close', {id: " + id + "}); return 0;");
    MeasuredChannel* ch = w.stalled();
    const double mib = 1 << 20;
    const double bound = static_cast<double>((64u << 20) + ch->key_over_cap.load());
    state.counters["peak_unsent_MiB"] = static_cast<double>(ch->peak_unsent.load()) / mib;
    state.counters["bound_MiB"] = bound / mib;
    state.counters["heap_peak_MiB"] = static_cast<double>(g_peak.load()) / mib;
    state.counters["refreshes"] = g_refreshes.load();
    state.counters["frames_sent"] = g_flood_sent.load();
    w.reload();
  }
}

BENCHMARK(BM_StartupToFirstPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CloseToEndedUnderVideo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoChannelAgainstBase64Replies)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VideoChannelLatencyAt60)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnsentVideoOfAStalledPage)->Iterations(1)->Unit(benchmark::kMillisecond);

// Keeps each run's counters for the summary.
class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto& slot = runs_[r.run_name.function_name];
      for (const auto& [k, c] : r.counters) slot.counters[k] = c.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double counter(const std::string& bm, const std::string& name) { return runs_[bm].counters[name]; }

 private:
  struct Entry {
    std::map<std::string, double> counters;
  };
  std::map<std::string, Entry> runs_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare-window") return bare_window(argv[2]);
  g_self = fs::read_symlink("/proc/self/exe").string();
  benchmark::Initialize(&argc, argv);
  Summary s;
  benchmark::RunSpecifiedBenchmarks(&s);
  std::printf("\nstart-up to first painted page: %.2fx a bare web view window (%.0f ms against %.0f; goal <= 1.3)\n",
              s.counter("BM_StartupToFirstPaint", "ratio"), s.counter("BM_StartupToFirstPaint", "ours_ms"),
              s.counter("BM_StartupToFirstPaint", "bare_ms"));
  std::printf("rd_close -> ended under 60 frames/s: p95 %.1f ms (goal <= 50)\n",
              s.counter("BM_CloseToEndedUnderVideo", "p95_ms"));
  std::printf("video channel: %.2fx the throughput of base64 in JSON replies (%.0f MB/s against %.0f; goal >= 3)\n",
              s.counter("BM_VideoChannelAgainstBase64Replies", "ratio"),
              s.counter("BM_VideoChannelAgainstBase64Replies", "channel_MBps"),
              s.counter("BM_VideoChannelAgainstBase64Replies", "base64_MBps"));
  std::printf("video channel latency at 60 packets/s: p95 %.2f ms (goal <= 5)\n",
              s.counter("BM_VideoChannelLatencyAt60", "p95_ms"));
  std::printf("stalled page: peak unsent video %.1f MiB, bound %.1f MiB (64 MiB plus key frames over it); heap peak %.1f MiB; %g refresh_display; %g of 600 frames sent before the session was held back\n",
              s.counter("BM_UnsentVideoOfAStalledPage", "peak_unsent_MiB"),
              s.counter("BM_UnsentVideoOfAStalledPage", "bound_MiB"),
              s.counter("BM_UnsentVideoOfAStalledPage", "heap_peak_MiB"),
              s.counter("BM_UnsentVideoOfAStalledPage", "refreshes"),
              s.counter("BM_UnsentVideoOfAStalledPage", "frames_sent"));
  benchmark::Shutdown();
  return 0;
}
