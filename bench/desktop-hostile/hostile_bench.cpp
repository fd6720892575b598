// The two bounds a hostile host and a hung clipboard owner are held to, in
// one run against the real pemvo-desktop:
//  - flood: every frame marked key and a 16 MiB clipboard text every 100 ms
//    while the page reads nothing for 30 s; the desktop's resident growth
//    (goal: the page's 64 MiB cap + 32 MiB) and whether the session carries
//    on once the page reads again;
//  - hung clipboard: a clipboard owner that never answers while the page
//    syncs the clipboard; page command round trips (goal: p99 ≤ 50 ms).
// PEMVO_BENCH_PARTS=flood,clipboard picks parts; PEMVO_BENCH_STALL_SECONDS
// shortens the stall.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hostile_rig.h"

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1u << 20;

bool part_wanted(const std::string& part) {
  const char* parts = std::getenv("PEMVO_BENCH_PARTS");
  return !parts || std::string(",") + parts + "," == "," || (std::string(",") + parts + ",").find("," + part + ",") != std::string::npos;
}

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

void flood(HostileSession& s) {
  const int stall = env_number("PEMVO_BENCH_STALL_SECONDS", 30);
  const size_t before = rss_of(s.pid());
  if (!s.stall_page(stall * 1000)) return;
  s.host().send({{"cmd", "flood"}, {"seconds", stall - 2}, {"cursor", false}, {"clipboard_every_ms", 100}});
  size_t peak = before;
  std::optional<Json> done;
  while (!(done = s.host().wait_for("flood_done", 100ms))) peak = std::max(peak, rss_of(s.pid()));
  peak = std::max(peak, rss_of(s.pid()));
  // The page reads again: a listing sent after the flood reaches it.
  (void)s.desk().driver().execute("document.getElementById('b-files').click(); return true;");
  s.host().send({{"cmd", "listing"}, {"path", "/after"}, {"entries", {{{"name", "after.txt"}, {"size", 1}}}}});
  const bool carried_on = s.desk()
                              .wait_for(R"(
    return [...document.querySelectorAll('#files-list button')].some((b) => b.textContent.includes('after.txt')) || null;)",
                                        Json::array(), 180s)
                              .ok();
  // [how late the stall began, how long it lasted], in ms.
  const auto stalled = s.desk().driver().execute("return window.__stall || null;");
  const double growth = double(peak > before ? peak - before : 0) / kMiB;
  std::printf(
      "flood, %d s with the page stalled (stall began and lasted %s ms; host sent %s): desktop RSS %zu MiB before, "
      "%zu at the peak: %+.0f MiB (goal ≤ +96 MiB: %s); the session carried on: %s\n",
      stall, stalled.ok() ? stalled->dump().c_str() : "?", done->dump().c_str(), before / kMiB, peak / kMiB, growth, growth <= 96 ? "met" : "NOT met",
      carried_on ? "yes" : "NO");
}

// A program that takes the clipboard of `display` and never answers for it.
struct SilentOwner {
  explicit SilentOwner(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    if (!atom) return;
    xcb_set_selection_owner(c, win, atom->atom, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    owns = owner && owner->owner == win;
    free(owner);
    free(atom);
  }
  ~SilentOwner() { xcb_disconnect(c); }
  xcb_connection_t* c;
  bool owns = false;
};

void hung_clipboard(HostileSession& s) {
  SilentOwner owner(s.desk().display());
  auto& wd = s.desk().driver();
  // Clipboard sync on and the page focused: it polls every 800 ms.
  (void)wd.execute(R"(
    const sync = document.getElementById('clipboard-sync');
    if (!sync.checked) sync.click();
    document.getElementById('screen').focus();
    return true;)");
  (void)test_support::run_command({"env", "DISPLAY=" + s.desk().display(), "xdotool", "search", "--onlyvisible",
                                   "--name", "^Pemvo$", "windowfocus", "--sync"});
  const auto focus = wd.execute("return document.hasFocus();");
  std::vector<double> trips;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) trips.push_back(s.round_trip_ms());
  const double p99 = percentile(trips, 0.99);
  std::printf(
      "hung clipboard owner (%s, page focused: %s): %zu page command round trips, median %.1f ms, p99 %.1f ms, worst "
      "%.1f ms (goal p99 ≤ 50 ms: %s)\n",
      owner.owns ? "owns the clipboard" : "DID NOT take the clipboard", focus.ok() ? focus->dump().c_str() : "?",
      trips.size(), percentile(trips, 0.5), p99, percentile(trips, 1.0), p99 >= 0 && p99 <= 50 ? "met" : "NOT met");
}

}  // namespace
}  // namespace pemvo::desktop_e2e

int main() {
  using namespace pemvo::desktop_e2e;
  if (part_wanted("clipboard")) {
    HostileSession s;
    if (auto st = s.connect(); !st.ok()) {
      std::printf("no session: %s\n", st.error().message().c_str());
      return 1;
    }
    hung_clipboard(s);
  }
  if (part_wanted("flood")) {
    HostileSession s;
    if (auto st = s.connect(); !st.ok()) {
      std::printf("no session: %s\n", st.error().message().c_str());
      return 1;
    }
    flood(s);
  }
  return 0;
}
