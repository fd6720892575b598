// The whole road measured: pemvo-desktop showing a real `rd up` host of
// 1920×1080 through the relay on loopback, quality "balanced".
//   glass to glass: from XPainter::fill returning on the host's display to
//     the same spot changing on the desktop's (a 1×1 read every 2 ms), 200
//     changes at 30 per second; goal p95 ≤ 45 ms on a quiet machine, ≤ 100 ms
//     with two other processes keeping two cores busy. Beside it the host's own
//     capture → packet p95 on the same display in the same run, split into
//     its steps (change reported, rows read, converted, encoded), and the
//     difference (what the controller, the relay, decoding and drawing add),
//     and where the page's part goes, hop by hop, for changes far apart.
//   frame rate: the host's screen changing every frame, the page's
//     statistics line read each second; goal ≥ 30 fps on average over 60 s
//     against the host's pace of one picture per 33 ms (30.3 fps), no second
//     below 27. Bytes per second through the relay for each quality level.
//   memory: pemvo-desktop with its web process after 10 minutes at 1080p30;
//     goal: their RSS (VmRSS, summed) at most 64 MiB above their RSS after
//     the first minute. Printed beside it: what they hold without the pages
//     of mapped files (which the kernel may drop on a busy machine and read
//     back), to tell such a drop from growth.
// PEMVO_BENCH_RATE_SECONDS (60), PEMVO_BENCH_QUALITY_SECONDS (10) and
// PEMVO_BENCH_MEMORY_MINUTES (10) set the lengths of the runs;
// PEMVO_BENCH_PARTS (say "delay,rate"; all three when unset) which run.
// pemvo-desktop starts with an environment of the rig's making; of this
// program's own, the WEBKIT_* and GDK_* variables are passed on to it, so
// that WebKit's and GTK's settings can be compared (say
// WEBKIT_DISABLE_DMABUF_RENDERER=0 against the shell's own choice).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "../support/capture_latency.h"
#include "../support/proc_status.h"
#include "desktop_rig.h"
#include "e2e_rig.h"

namespace {

using namespace pemvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using desktop_e2e::Desktop;
using desktop_e2e::Json;
using desktop_e2e::kHostHeight;
using desktop_e2e::kHostWidth;

constexpr auto kFramePeriod = std::chrono::microseconds(33'333);
// The host takes a picture every 33 ms (30.3 per second) at most.
constexpr auto kHostPeriod = std::chrono::milliseconds(33);
constexpr double kHostPace = 1000.0 / 33;

bool part_wanted(const char* part) {
  const char* parts = std::getenv("PEMVO_BENCH_PARTS");
  return !parts || std::string_view(parts).find(part) != std::string_view::npos;
}

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double percentile(std::vector<double> v, int pct) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

// The host's screen changing for every picture the host takes, from its own
// thread: a 400×300 block moving and changing colour twice per host frame
// period (drawn only once per period, some pictures would find the screen as
// the last one left it whenever the two paces drift apart). The painter's
// windows pile up, so a fresh painter takes over every few hundred drawings.
class ScreenChanger {
 public:
  explicit ScreenChanger(std::string display) : display_(std::move(display)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScreenChanger() {
    stop_ = true;
    thread_.join();
  }
  // Changes drawn per second so far.
  double rate() const {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    return s > 0 ? drawn_ / s : 0;
  }

 private:
  void run() {
    std::unique_ptr<test_support::XPainter> painter;
    auto next = Clock::now();
    for (int i = 0; !stop_; ++i) {
      if (i % 300 == 0) {
        painter.reset();
        auto p = test_support::XPainter::connect(display_);
        if (!p.ok()) return;
        painter = std::move(*p);
      }
      const uint32_t rgb = 0x204060 + uint32_t(i % 40) * 0x040302;
      (void)painter->fill((i * 37) % (kHostWidth - 400), (i * 23) % (kHostHeight - 300), 400, 300, rgb);
      ++drawn_;
      next += std::chrono::microseconds(kHostPeriod) / 2;
      std::this_thread::sleep_until(next);
    }
  }

  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<int> drawn_{0};
  const Clock::time_point start_ = Clock::now();
  std::thread thread_;
};

class Road {
 public:
  Road(rd_client::e2e::Rig& rig, Desktop& desk) : rig_(rig), desk_(desk) {}

  // A session through the relay at `quality`; false when it did not come up.
  bool connect(const std::string& quality) {
    const auto c = rig_.config(rd_client::e2e::kPassword);
    rig_.punch({{"do", "lan"}});  // the ID server's answer; forced onto the relay, the desktop does not take it
    auto& wd = desk_.driver();
    auto filled = wd.execute(R"(
      for (const [id, v] of Object.entries(arguments[0])) {
        const e = document.getElementById(id);
        if (typeof v === 'boolean') e.checked = v; else e.value = v;
      }
      document.getElementById('go').click();
      return true;)",
                             Json::array({{{"peer", rig_.identity().id},
                                           {"server", c.connect.server},
                                           {"key", c.connect.key},
                                           {"relay", c.connect.relay},
                                           {"force-relay", true},
                                           {"password", rd_client::e2e::kPassword}}}));
    if (!filled.ok()) return false;
    auto rect = desk_.wait_for(desktop_e2e::kScreenRect, Json::array({kHostWidth, kHostHeight}));
    if (!rect.ok()) {
      auto why = wd.execute("return document.getElementById('home-msg').textContent;");
      fmt::print("no session: {}\n", why.ok() ? why->dump() : why.error().message());
      return false;
    }
    rect_ = *rect;
    started_ = Clock::now();
    return wd.execute(R"(
      const q = document.getElementById('quality');
      if (q.value !== arguments[0]) { q.value = arguments[0]; q.dispatchEvent(new Event('change')); }
      return true;)",
                      Json::array({quality}))
        .ok();
  }

  // The desktop display's pixel that shows the host's point (x, y).
  std::array<int, 2> point(int x, int y) const {
    const auto [wx, wy, ww, wh] = desk_.window_geometry();
    (void)ww;
    (void)wh;
    return {wx + int(rect_[0].get<double>() + (x + 0.5) * rect_[2].get<double>() / kHostWidth),
            wy + int(rect_[1].get<double>() + (y + 0.5) * rect_[3].get<double>() / kHostHeight)};
  }

  // Hangs up; the bytes per second the relay carried both ways.
  double hang_up() {
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    (void)desk_.driver().execute("document.getElementById('hangup').click(); return true;");
    auto end = rig_.relay().wait_for("pipe_end", 10s);
    (void)desk_.wait_for("return document.getElementById('home').hidden ? null : true;");
    if (!end) return -1;
    return ((*end)["bytes_first"].get<double>() + (*end)["bytes_second"].get<double>()) / seconds;
  }

 private:
  rd_client::e2e::Rig& rig_;
  Desktop& desk_;
  Json rect_;
  Clock::time_point started_;
};

// Where the page's part of the delay goes: the arrival of each video
// packet, its decode call, the decoder's output and the end of its first draw,
// stamped on the wall clock (which the benchmark shares) while
// `window.__hops.on` is set. Installed before the first session, as the page
// makes its decoder from the VideoDecoder of the moment.
constexpr const char* kHopStamps = R"(
  const H = window.__hops = { on: false, recv: [], dec: [], out: [], drawn: [] };
  const now = () => performance.timeOrigin + performance.now();
  Object.defineProperty(window.pemvo.Channel.prototype, 'onmessage', {
    configurable: true,
    get() { return this.__onmessage; },
    set(fn) {
      this.__onmessage = (m) => {
        if (H.on && m instanceof ArrayBuffer && m.byteLength >= 12) {
          H.recv.push([now(), Math.round(Number(new DataView(m).getBigInt64(4, true)) * 1000)]);
        }
        return fn(m);
      };
    },
  });
  // Drawn: the picture's own draw has returned (on the screen's canvas, or
  // on the one the page draws whole pictures to before it copies the
  // changed part on).
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const r = draw.call(this, img, ...rest);
    if (H.on && img instanceof VideoFrame) H.drawn.push([now(), img.timestamp]);
    return r;
  };
  const Decoder = window.VideoDecoder;
  window.VideoDecoder = class extends Decoder {
    constructor(init) {
      super({
        output: (f) => {
          const t = now(), ts = f.timestamp;
          if (H.on) H.out.push([t, ts]);
          init.output(f);
        },
        error: init.error,
      });
    }
    decode(chunk) {
      if (H.on) H.dec.push([now(), chunk.timestamp]);
      return super.decode(chunk);
    }
  };
  return true;)";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Changes far enough apart that each has its own packet: the first packet
// after a drawing carries it, and its timestamp follows it through the page.
void hop_breakdown(test_support::XPainter& painter, desktop_e2e::PixelProbe& probe, std::array<int, 2> at,
                   Desktop& desk, int bx, int by) {
  const uint32_t colours[] = {0x3050c0, 0xc0a030};
  constexpr int kChanges = 40;
  (void)desk.driver().execute(
      "const H = window.__hops; for (const k of ['recv', 'dec', 'out', 'drawn']) H[k] = []; H.on = true; return true;");
  std::vector<std::array<double, 2>> changes;  // drawn on the host, seen on the desktop
  for (int i = 0; i < kChanges; ++i) {
    (void)painter.fill(bx, by, 200, 200, colours[i % 2]);
    const double drawn = wall_ms();
    const auto until = Clock::now() + 2s;
    while (Clock::now() < until) {
      auto p = probe.at(at[0], at[1]);
      if (p.ok() && desktop_e2e::close_colour(*p, colours[i % 2], 16)) {
        changes.push_back({drawn, wall_ms()});
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(250ms);
  }
  auto h = desk.driver().execute("const H = window.__hops; H.on = false; return H;");
  if (!h.ok()) return;
  auto stamp = [&](const char* list, double ts) {
    for (const auto& x : (*h)[list]) {
      if (x[1].get<double>() == ts) return x[0].get<double>();
    }
    return -1.0;
  };
  enum { kHostRelayController, kWaitDecode, kDecode, kDraw, kToDisplay, kTotal, kHops };
  std::array<std::vector<double>, kHops> ms;
  for (const auto& [drawn, seen] : changes) {
    const Json* packet = nullptr;
    for (const auto& x : (*h)["recv"]) {
      if (x[0].get<double>() >= drawn) {
        packet = &x;
        break;
      }
    }
    if (!packet) continue;
    const double ts = (*packet)[1].get<double>();
    const double t[] = {drawn, (*packet)[0].get<double>(), stamp("dec", ts), stamp("out", ts), stamp("drawn", ts),
                        seen};
    if (std::any_of(std::begin(t), std::end(t), [](double v) { return v < 0; })) continue;
    for (int k = 0; k < kToDisplay + 1; ++k) ms[k].push_back(t[k + 1] - t[k]);
    ms[kTotal].push_back(seen - drawn);
  }
  fmt::print("  where it goes, {} changes 250 ms apart ({} followed through the page), ms p50 / p95:\n",
             kChanges, ms[kTotal].size());
  const char* names[] = {"host, relay, controller, bridge", "to the decode call", "decoding",
                         "drawing the frame on the canvas", "drawn to on the display", "all"};
  for (int k = 0; k < kHops; ++k) {
    fmt::print("    {:<32} {:6.1f} / {:6.1f}\n", names[k], percentile(ms[k], 50), percentile(ms[k], 95));
  }
}

void glass_to_glass(rd_client::e2e::Rig& rig, Desktop& desk, Road& road) {
  auto painter = test_support::XPainter::connect(rig.display());
  if (!painter.ok()) {
    road.hang_up();
    return;
  }
  desktop_e2e::PixelProbe probe(desk.display());
  const int bx = kHostWidth / 2 - 100, by = kHostHeight / 2 - 100;
  const auto at = road.point(kHostWidth / 2, kHostHeight / 2);
  const uint32_t colours[] = {0xc03020, 0x20a040};
  auto wait_colour = [&](uint32_t rgb, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto p = probe.at(at[0], at[1]);
      if (p.ok() && desktop_e2e::close_colour(*p, rgb, 16)) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  (void)(*painter)->fill(bx, by, 200, 200, colours[1]);
  if (!wait_colour(colours[1], 10s)) {
    fmt::print("glass to glass: the first colour never showed\n");
    road.hang_up();
    return;
  }
  std::vector<double> ms;
  int missed = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_until(start + i * kFramePeriod);
    const uint32_t rgb = colours[i % 2];
    (void)(*painter)->fill(bx, by, 200, 200, rgb);
    const auto t0 = Clock::now();
    if (wait_colour(rgb, 2s)) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      ++missed;
    }
  }
  const double p95 = percentile(ms, 95);
  fmt::print("glass to glass, 1920x1080 through the relay ({} changes, {} never seen): p50 {:.1f} ms, "
             "p95 {:.1f} ms (goal ≤ 45 ms on a quiet machine: {}; ≤ 100 ms with two cores kept busy: {})\n",
             ms.size(), missed, percentile(ms, 50), p95,
             p95 >= 0 && p95 <= 45 && missed == 0 ? "met" : "NOT met",
             p95 >= 0 && p95 <= 100 && missed == 0 ? "met" : "NOT met");
  hop_breakdown(**painter, probe, at, desk, bx, by);
  road.hang_up();
  // The host's own share, on the same display with the session ended.
  const auto host = bench::capture_to_packet_ms(rig.display(), kHostWidth, kHostHeight, 200);
  const double host_p95 = percentile(host, 95);
  fmt::print("  host capture → packet on the same display: p50 {:.1f} ms, p95 {:.1f} ms; "
             "controller, relay, decoding and drawing add {:.1f} ms at p95 (ratio {:.2f}x)\n",
             percentile(host, 50), host_p95, p95 - host_p95, host_p95 > 0 ? p95 / host_p95 : 0.0);
  const auto steps = bench::host_steps_ms(rig.display(), kHostWidth, kHostHeight, 100);
  fmt::print("    its steps, ms p50 / p95: change reported {:.1f} / {:.1f}, changed rows read {:.1f} / {:.1f}, "
             "converted {:.1f} / {:.1f}, encoded {:.1f} / {:.1f}\n",
             percentile(steps.report, 50), percentile(steps.report, 95), percentile(steps.read, 50),
             percentile(steps.read, 95), percentile(steps.convert, 50), percentile(steps.convert, 95),
             percentile(steps.encode, 50), percentile(steps.encode, 95));
}

// The frames the page decoded and drew in the last second, from its
// statistics line ("H.264 · 30 fps · 2.1 Mbps · 3 ms").
int page_fps(Desktop& desk) {
  auto text = desk.driver().execute("return document.getElementById('stats').textContent;");
  static const std::regex fps(R"((\d+) fps)");
  std::smatch m;
  const std::string s = text.ok() && text->is_string() ? text->get<std::string>() : "";
  return std::regex_search(s, m, fps) ? std::atoi(m[1].str().c_str()) : -1;
}

void frame_rate(rd_client::e2e::Rig& rig, Desktop& desk, Road& road) {
  const int seconds = env_number("PEMVO_BENCH_RATE_SECONDS", 60);
  const int quality_seconds = env_number("PEMVO_BENCH_QUALITY_SECONDS", 10);
  for (const std::string quality : {"balanced", "best", "low"}) {
    if (!road.connect(quality)) return;
    ScreenChanger changer(rig.display());
    std::vector<int> per_second;
    const int n = quality == "balanced" ? seconds : quality_seconds;
    const auto start = Clock::now() + 2s;  // the first statistics line after the change of pace
    std::this_thread::sleep_until(start);
    // Packets that reached the page against frames decoded: the host and
    // the road short of its pace, or the page dropping what came.
    (void)desk.driver().execute(
        "const H = window.__hops; for (const k of ['recv', 'dec', 'out', 'drawn']) H[k] = []; H.on = true; return true;");
    for (int i = 1; i <= n; ++i) {
      std::this_thread::sleep_until(start + i * 1s);
      per_second.push_back(page_fps(desk));
    }
    // Each list's count over the page's own time from its first entry to its
    // last, so that the benchmark's calls into a busy page do not count.
    auto counts = desk.driver().execute(
        "const H = window.__hops; H.on = false; "
        "const rate = (l) => l.length > 1 ? (l.length - 1) * 1000 / (l[l.length - 1][0] - l[0][0]) : 0; "
        "const c = [rate(H.recv), rate(H.out)]; "
        "for (const k of ['recv', 'dec', 'out', 'drawn']) H[k] = []; return c;");
    // What the host sent (nothing on the way drops a packet short of the
    // page's 64 MiB backlog): its pace in this run.
    const double sent = counts.ok() && counts->is_array() ? (*counts)[0].get<double>() : 0;
    const double decoded = counts.ok() && counts->is_array() ? (*counts)[1].get<double>() : 0;
    const double drawn_rate = changer.rate();
    const double bytes = road.hang_up();
    const double mean = std::accumulate(per_second.begin(), per_second.end(), 0.0) / per_second.size();
    const int low = *std::min_element(per_second.begin(), per_second.end());
    if (quality == "balanced") {
      fmt::print("frame rate, balanced, {} s: page {:.1f} fps on average, slowest second {} (goal ≥ 30 and no "
                 "second below 27: {}); host's pace {:.1f} pictures/s (one per {} ms: {:.1f}; ratio page/host "
                 "{:.2f}x), its screen changed {:.1f} times/s\n",
                 n, mean, low, mean >= 30 && low >= 27 ? "met" : "NOT met", sent, kHostPeriod.count(), kHostPace,
                 sent > 0 ? mean / sent : 0.0, drawn_rate);
      fmt::print("  frames decoded {:.1f}/s; each second: {}\n", decoded, fmt::join(per_second, " "));
    }
    fmt::print("  relay carried {:.0f} KiB/s at quality {} (page {:.1f} fps over {} s)\n", bytes / 1024, quality, mean,
               n);
  }
}

// The memory of pemvo-desktop and its web process, MiB: their resident sets
// (the goal's figure), the pages of mapped files in them (WebKit's libraries
// alone are some hundred MiB, which the kernel drops whenever other programs
// need memory and reads back on use), and what they hold besides, their
// anonymous and shared memory (proportional, so that memory the two share
// counts once).
struct Footprint {
  double rss = 0, file = 0, held = 0;
};

Footprint desktop_footprint(Desktop& desk) {
  Footprint f;
  auto add = [&f](pid_t pid) {
    f.rss += bench::status_mib(pid, "VmRSS:");
    f.file += bench::status_mib(pid, "RssFile:");
    f.held += bench::proc_mib(pid, "smaps_rollup", "Pss_Anon:") + bench::proc_mib(pid, "smaps_rollup", "Pss_Shmem:");
  };
  for (pid_t app : bench::children_named(desk.driver().pid(), "pemvo-desktop")) {
    add(app);
    for (pid_t web : bench::children_named(app, "WebKitWebProcess")) add(web);
  }
  return f;
}

void memory(rd_client::e2e::Rig& rig, Desktop& desk, Road& road) {
  const int minutes = env_number("PEMVO_BENCH_MEMORY_MINUTES", 10);
  if (!road.connect("balanced")) return;
  ScreenChanger changer(rig.display());
  const auto start = Clock::now();
  std::vector<Footprint> by_minute;
  for (int m = 1; m <= minutes; ++m) {
    std::this_thread::sleep_until(start + m * 1min);
    by_minute.push_back(desktop_footprint(desk));
  }
  const int fps = page_fps(desk);
  road.hang_up();
  const Footprint& first = by_minute.front();
  const Footprint& last = by_minute.back();
  fmt::print("memory, pemvo-desktop with its web process at 1080p30: RSS {:.1f} MiB after the first minute, "
             "{:.1f} MiB after {} ({} fps at the end): {:+.1f} MiB (goal ≤ +64 MiB: {}); held without mapped "
             "files {:.1f} → {:.1f} MiB ({:+.1f})\n",
             first.rss, last.rss, minutes, fps, last.rss - first.rss,
             first.rss > 0 && last.rss - first.rss <= 64 ? "met" : "NOT met", first.held, last.held,
             last.held - first.held);
  fmt::print("  each minute, held / resident (of which mapped files), MiB:");
  for (const auto& f : by_minute) fmt::print(" {:.0f} / {:.0f} ({:.0f})", f.held, f.rss, f.file);
  fmt::print("\n");
}

}  // namespace

int main() {
  // Xvfb keeps the whole screen as one picture; the dummy driver of a real
  // Xorg needs root.
  auto host = geteuid() == 0 ? test_support::XServer::start_xorg_dummy(kHostWidth, kHostHeight)
                             : test_support::XServer::start_xvfb({kHostWidth, kHostHeight, true});
  if (!host.ok()) {
    fmt::print("no host display: {}\n", host.error().message());
    return 1;
  }
  rd_client::e2e::Rig rig(std::move(*host));
  std::vector<std::string> toolkit_env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("WEBKIT_") || v.starts_with("GDK_")) toolkit_env.emplace_back(v);
  }
  Desktop desk("", toolkit_env);
  if (!rig.ready() || !desk.ready() || !desk.wait_for(desktop_e2e::kPageReady).ok()) {
    fmt::print("the host or the desktop did not start\n");
    return 1;
  }
  Road road(rig, desk);
  if (!desk.driver().execute(kHopStamps).ok()) return 1;
  if (part_wanted("delay")) {
    if (!road.connect("balanced")) return 1;
    glass_to_glass(rig, desk, road);
  }
  if (part_wanted("rate")) frame_rate(rig, desk, road);
  if (part_wanted("memory")) memory(rig, desk, road);
  return 0;
}
