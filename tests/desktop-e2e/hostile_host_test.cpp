// pemvo-desktop against a host that is not to be trusted
// (tests/fixtures/rd/hostile_host.py), reached through the stand-in ID
// server: what it can make land on disk, and what its floods cost while the
// page has stopped reading.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "hostile_rig.h"

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


class HostileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = s_.connect();
    ASSERT_TRUE(connected.ok()) << connected.error().message();
  }
  double round_trip_ms() {
    const double ms = s_.round_trip_ms();
    EXPECT_GE(ms, 0);
    return ms;
  }

  HostileSession s_;
  Desktop& desk_ = s_.desk();
};

// A listing whose names climb out of the folder, name absolute paths or
// carry control and direction characters: each shows as a name, and the one
// downloaded lands in the folder the save dialog shows, under its last
// component, when the user takes the name offered.
TEST_F(HostileHost, NamesNeverChooseTheFolder) {
  auto& wd = desk_.driver();
  ASSERT_TRUE(wd.execute("document.getElementById('b-files').click(); return true;").ok());
  const std::vector<std::string> names = {"../../escape.txt", "/etc/cron.d/evil", "..\\..\\win.txt",
                                          "ctl\x01\x1b[31m.txt", "bidi\xe2\x80\xaetxt.exe"};
  Json entries = Json::array();
  for (const auto& n : names) entries.push_back({{"name", n}, {"size", 5}});
  s_.host().send({{"cmd", "listing"}, {"path", "/srv"}, {"entries", entries}});
  auto shown = desk_.wait_for(R"(
    const b = [...document.querySelectorAll('#files-list button')];
    return b.length === arguments[0] ? b.map((x) => x.textContent) : null;)",
                              Json::array({names.size()}));
  ASSERT_TRUE(shown.ok()) << desk_.log();
  for (const auto& n : names) {
    EXPECT_NE(shown->dump().find(Json(n).dump().substr(1, Json(n).dump().size() - 2)), std::string::npos) << n;
  }

  const std::string content = "owned";
  s_.host().send({{"cmd", "serve"}, {"data_hex", base::hex_encode(content.data(), content.size())}});
  ASSERT_TRUE(wd.execute(R"(
    for (const b of document.querySelectorAll('#files-list button')) if (b.textContent.includes('escape.txt')) b.click();
    return true;)").ok());
  // The dialog as offered: Return alone.
  ASSERT_TRUE(desk_.answer_save_dialog({}));
  ASSERT_TRUE(desk_.wait_for("return document.getElementById('files-progress').textContent === '傳送完成' || null;").ok())
      << *wd.execute("return document.getElementById('files-progress').textContent;");
  std::vector<std::string> landed;
  for (const auto& e : fs::directory_iterator(s_.cwd())) landed.push_back(e.path().filename().string());
  EXPECT_EQ(landed, std::vector<std::string>{"escape.txt"});
  std::ifstream in(s_.cwd() / "escape.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_FALSE(fs::exists(s_.cwd().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(s_.cwd().parent_path().parent_path() / "escape.txt"));
}

// Every frame marked key, cursor images and clipboard texts at their limits,
// as fast as the socket takes them. While the page reads nothing the
// desktop's memory stays within its queues' bound: the 64 MiB that the
// session and the page channels share, two largest items (a 16 MiB text)
// beyond it, one decoded and waiting for room and one on its way to the
// page, and 32 MiB besides. The session
// carries on after it. With the page running, page commands answer within
// 200 ms while key frames and cursor pictures flood in (16 MiB texts are
// left out there: the page's own parsing of one takes longer than that).
TEST_F(HostileHost, FloodsWhileThePageIsStalled) {
  constexpr size_t kMiB = 1u << 20;
  constexpr size_t kBound = (64 + 2 * 16 + 32) * kMiB;
  auto& wd = desk_.driver();
  // The page answers before the stall (a quick answer may read as 0 ms:
  // the page's clock is coarse).
  ASSERT_GE(round_trip_ms(), 0);
  const size_t before = rss_of(s_.pid());
  ASSERT_TRUE(s_.stall_page(12000));
  s_.host().send({{"cmd", "flood"}, {"seconds", 8}});
  size_t peak = before;
  std::optional<Json> done;
  while (!(done = s_.host().wait_for("flood_done", 100ms))) peak = std::max(peak, rss_of(s_.pid()));
  peak = std::max(peak, rss_of(s_.pid()));
  const size_t growth = peak > before ? peak - before : 0;
  std::printf("stalled page: desktop RSS %zu MiB before, %zu MiB at the peak; the host sent %s\n", before / kMiB,
              peak / kMiB, done->dump().c_str());
  EXPECT_LE(growth, kBound) << growth / kMiB << " MiB";

  // The page runs again and takes what waited: a listing sent after the
  // flood reaches it.
  ASSERT_TRUE(wd.execute("document.getElementById('b-files').click(); return true;").ok());
  s_.host().send({{"cmd", "listing"}, {"path", "/after"}, {"entries", {{{"name", "after.txt"}, {"size", 1}}}}});
  constexpr const char* kAfter = R"(
    return [...document.querySelectorAll('#files-list button')].some((b) => b.textContent.includes('after.txt')) || null;)";
  ASSERT_TRUE(desk_.wait_for(kAfter, Json::array(), 120s).ok());

  // A second flood with the page reading: page commands keep answering.
  s_.host().send({{"cmd", "flood"}, {"seconds", 6}, {"clipboard", false}});
  std::vector<double> trips;
  while (!s_.host().wait_for("flood_done", 1ms)) trips.push_back(round_trip_ms());
  ASSERT_FALSE(trips.empty());
  std::sort(trips.begin(), trips.end());
  const double p95 = trips[trips.size() * 95 / 100];
  std::printf("page command round trips during the flood: %zu, median %.1f ms, 95th percentile %.1f ms, worst %.1f ms\n",
              trips.size(), trips[trips.size() / 2], p95, trips.back());
  // The page's own thread decodes the cursor pictures too, and on a loaded
  // machine a lone trip may wait behind one of those.
  EXPECT_LT(p95, 200) << p95 << " ms";
}

// What the files in `folder` (not below) weigh, by name.
std::map<std::string, uintmax_t> files_in(const fs::path& folder) {
  std::map<std::string, uintmax_t> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.is_regular_file()) out[e.path().filename().string()] = e.file_size();
  }
  return out;
}

// Every file below `folder`, by path.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file()) out.insert(e.path().string());
  }
  return out;
}

// A listing of `path` sent by the host now reaches the page: the session
// handles the host's messages in order, so everything sent before it has been
// dealt with. The page asks for its folder first, as it shows only listings
// of the folder it asked for last.
bool listing_shows(HostileSession& s, const std::string& path) {
  if (!s.desk().driver().execute("document.getElementById('b-files').click(); return true;").ok()) return false;
  s.host().send({{"cmd", "listing"}, {"path", path}, {"entries", {{{"name", "later.txt"}, {"size", 1}}}}});
  return s.desk()
      .wait_for("return document.getElementById('files-path').value === arguments[0] || null;", Json::array({path}))
      .ok();
}

// A listing with one file and a download of it started, the dialog taking
// the name offered; false when the download never began.
bool start_download(HostileSession& s, const std::string& name) {
  auto& wd = s.desk().driver();
  if (!wd.execute("document.getElementById('b-files').click(); return true;").ok()) return false;
  s.host().send({{"cmd", "listing"}, {"path", "/srv"}, {"entries", {{{"name", name}, {"size", 1}}}}});
  if (!s.desk()
           .wait_for(R"(
    const b = [...document.querySelectorAll('#files-list button')].find((x) => x.textContent.includes(arguments[0]));
    if (!b) return null;
    b.click();
    return true;)",
                     Json::array({name}))
           .ok()) {
    return false;
  }
  return s.desk().answer_save_dialog({});
}

constexpr const char* kProgress = "return document.getElementById('files-progress').textContent;";

// A file whose blocks never end. The session has the host's word for its
// size, 256 MiB, and keeps to it: the partial file never grows past that,
// and the block that would pass it ends the transfer, the partial file
// removed. The user can end it sooner with the same result. Meanwhile the
// desktop's memory stays within the page's cap and 32 MiB, and page commands
// keep answering.
TEST_F(HostileHost, FileThatNeverEndsStopsAtItsSizeOrWhenCancelled) {
  constexpr uintmax_t kMiB = 1u << 20, kAnnounced = 256 * kMiB;
  struct Case {
    const char* name;
    bool cancel;  // by the user, once 8 MiB have landed
  };
  for (const Case c : {Case{"cancelled.bin", true}, Case{"endless.bin", false}}) {
    SCOPED_TRACE(c.name);
    const size_t before = rss_of(s_.pid());
    s_.host().send({{"cmd", "serve_endless"}});
    ASSERT_TRUE(start_download(s_, c.name));
    uintmax_t largest = 0;
    size_t peak = before;
    std::vector<double> trips;
    bool cancelled = false, ended = false;
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [name, size] : files_in(s_.cwd())) largest = std::max(largest, size);
      peak = std::max(peak, rss_of(s_.pid()));
      trips.push_back(round_trip_ms());
      if (c.cancel && !cancelled && largest >= 8 * kMiB) {
        ASSERT_TRUE(desk_.driver().execute("document.getElementById('files-cancel').click(); return true;").ok());
        cancelled = true;
      }
      auto progress = desk_.driver().execute(kProgress);
      ASSERT_TRUE(progress.ok());
      shown = progress->get<std::string>();
      ended = c.cancel ? cancelled && files_in(s_.cwd()).empty() : shown == "檔案區塊大小無效";
      if (ended) break;
    }
    ASSERT_TRUE(ended) << shown << "; largest partial file " << largest / kMiB << " MiB";
    EXPECT_LE(largest, kAnnounced);
    // Blocks that still come are dropped: nothing lands meanwhile.
    ASSERT_TRUE(listing_shows(s_, std::string("/after/") + c.name));
    EXPECT_EQ(files_in(s_.cwd()), (std::map<std::string, uintmax_t>{}));
    const size_t growth = peak > before ? peak - before : 0;
    EXPECT_LE(growth, (64 + 32) * kMiB) << growth / kMiB << " MiB";
    std::sort(trips.begin(), trips.end());
    const double p95 = trips[trips.size() * 95 / 100];
    std::printf("%s: %zu MiB landed at most, RSS %+zd MiB, %zu round trips, 95th percentile %.1f ms\n", c.name,
                size_t(largest / kMiB), ssize_t(growth / kMiB), trips.size(), p95);
    EXPECT_LT(p95, 200) << p95 << " ms";
  }
}

// Blocks for a transfer nobody asked for are dropped by the session: nothing
// is written anywhere, they cost no lasting memory, and the window answers.
TEST_F(HostileHost, StrayBlocksWriteNothing) {
  constexpr size_t kMiB = 1u << 20;
  const auto home = files_below(desk_.dir());
  const size_t before = rss_of(s_.pid());
  s_.host().send({{"cmd", "stray_blocks"}, {"id", 1}, {"count", 64}});
  size_t peak = before;
  std::vector<double> trips;
  while (!s_.host().wait_for("stray_done", 1ms)) {
    peak = std::max(peak, rss_of(s_.pid()));
    trips.push_back(round_trip_ms());
  }
  ASSERT_TRUE(listing_shows(s_, "/after"));
  peak = std::max(peak, rss_of(s_.pid()));
  EXPECT_EQ(files_in(s_.cwd()), (std::map<std::string, uintmax_t>{}));
  std::vector<std::string> new_files;
  for (const auto& f : files_below(desk_.dir())) {
    if (!home.count(f)) new_files.push_back(f);
  }
  EXPECT_EQ(new_files, std::vector<std::string>{});
  const size_t growth = peak > before ? peak - before : 0;
  EXPECT_LE(growth, 32 * kMiB) << growth / kMiB << " MiB";
  trips.push_back(round_trip_ms());
  EXPECT_LT(*std::max_element(trips.begin(), trips.end()), 200);
}

}  // namespace
}  // namespace pemvo::desktop_e2e
