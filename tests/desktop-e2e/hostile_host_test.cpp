// pemvo-desktop against a host that is not to be trusted
// (tests/fixtures/rd/hostile_host.py), reached through the stand-in ID
// server: what it can make land on disk, and what its floods cost while the
// page has stopped reading.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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
// desktop's memory stays within its queues' bounds: the page's cap and the
// session's queue budget (64 MiB each), one largest item (a 16 MiB text)
// beyond each and in the hands of each side, and 32 MiB besides. The session
// carries on after it. With the page running, page commands answer within
// 200 ms while key frames and cursor pictures flood in (16 MiB texts are
// left out there: the page's own parsing of one takes longer than that).
TEST_F(HostileHost, FloodsWhileThePageIsStalled) {
  constexpr size_t kMiB = 1u << 20;
  constexpr size_t kBound = (64 + 64 + 4 * 16 + 32) * kMiB;
  auto& wd = desk_.driver();
  ASSERT_GT(round_trip_ms(), 0);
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

}  // namespace
}  // namespace pemvo::desktop_e2e
