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
#include "desktop_rig.h"
#include "test_support/fixture_process.h"

namespace pemvo::desktop_e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::FixtureProcess;

// The resident size of process `pid`, in bytes.
size_t rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::atoll(line.c_str() + 6)) * 1024;
  }
  return 0;
}

// The child of `parent` running `name`.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
  }
  return -1;
}

// Makes `folder` the working folder while the desktop starts (its save
// dialog opens there), and the old one again after.
struct WorkingFolder {
  explicit WorkingFolder(const fs::path& folder) : before(fs::current_path()) { fs::current_path(folder); }
  void restore() const { fs::current_path(before); }
  fs::path before;
};

class HostileHost : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.restore();
    ASSERT_TRUE(desk_.ready());
    auto id = FixtureProcess::start_rd("id_server.py");
    ASSERT_TRUE(id.ok()) << id.error().message();
    id_ = std::move(*id);
    auto host = FixtureProcess::start_rd("hostile_host.py");
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    const std::string addr = "127.0.0.1:" + std::to_string(host_->ready()["port"].get<int>());
    ASSERT_TRUE(id_->command({{"cmd", "punch_script"},
                              {"steps", Json::array()},
                              {"default", {{"do", "address"}, {"addr", addr}, {"is_local", true}, {"pk", "none"}}}}));
    desktop_pid_ = child_named(desk_.driver().pid(), "pemvo-desktop");
    ASSERT_GT(desktop_pid_, 0);

    auto& wd = desk_.driver();
    ASSERT_TRUE(desk_.wait_for(kPageReady).ok());
    auto filled = wd.execute(R"(
      for (const [id, v] of Object.entries(arguments[0])) document.getElementById(id).value = v;
      document.getElementById('go').click();
      return true;)",
                             Json::array({{{"server", "127.0.0.1:" + std::to_string(id_->ready()["port"].get<int>())},
                                           {"key", id_->ready()["key"].get<std::string>()},
                                           {"relay", "127.0.0.1:9"},
                                           {"peer", "123456789"},
                                           {"password", "anything"}}}));
    ASSERT_TRUE(filled.ok()) << filled.error().message();
    ASSERT_TRUE(host_->wait_for("login", 30s)) << desk_.log();
    ASSERT_TRUE(desk_.wait_for("return document.getElementById('session').hidden ? null : true;").ok());
  }

  // One page command's round trip, in milliseconds, as the page sees it.
  double round_trip_ms() {
    auto r = desk_.driver().execute_async(R"(
      const done = arguments[arguments.length - 1];
      const start = performance.now();
      pemvo.invoke('load_settings').then(() => done(performance.now() - start), () => done(-1));)");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? r->get<double>() : -1;
  }

  test_support::TempDir cwd_;
  WorkingFolder saved_{cwd_.path()};
  Desktop desk_{""};
  std::unique_ptr<FixtureProcess> id_;
  std::unique_ptr<FixtureProcess> host_;
  pid_t desktop_pid_ = -1;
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
  host_->send({{"cmd", "listing"}, {"path", "/srv"}, {"entries", entries}});
  auto shown = desk_.wait_for(R"(
    const b = [...document.querySelectorAll('#files-list button')];
    return b.length === arguments[0] ? b.map((x) => x.textContent) : null;)",
                              Json::array({names.size()}));
  ASSERT_TRUE(shown.ok()) << desk_.log();
  for (const auto& n : names) {
    EXPECT_NE(shown->dump().find(Json(n).dump().substr(1, Json(n).dump().size() - 2)), std::string::npos) << n;
  }

  const std::string content = "owned";
  host_->send({{"cmd", "serve"}, {"data_hex", base::hex_encode(content.data(), content.size())}});
  ASSERT_TRUE(wd.execute(R"(
    for (const b of document.querySelectorAll('#files-list button')) if (b.textContent.includes('escape.txt')) b.click();
    return true;)").ok());
  // The dialog as offered: Return alone.
  ASSERT_TRUE(desk_.answer_save_dialog({}));
  ASSERT_TRUE(desk_.wait_for("return document.getElementById('files-progress').textContent === '傳送完成' || null;").ok())
      << *wd.execute("return document.getElementById('files-progress').textContent;");
  std::vector<std::string> landed;
  for (const auto& e : fs::directory_iterator(cwd_.path())) landed.push_back(e.path().filename().string());
  EXPECT_EQ(landed, std::vector<std::string>{"escape.txt"});
  std::ifstream in(cwd_.path() / "escape.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_FALSE(fs::exists(cwd_.path().parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(cwd_.path().parent_path().parent_path() / "escape.txt"));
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
  const size_t before = rss_of(desktop_pid_);
  ASSERT_TRUE(wd.execute(R"(
    setTimeout(() => { const end = Date.now() + 12000; while (Date.now() < end); }, 0);
    return true;)").ok());
  host_->send({{"cmd", "flood"}, {"seconds", 8}});
  size_t peak = before;
  std::optional<Json> done;
  while (!(done = host_->wait_for("flood_done", 100ms))) peak = std::max(peak, rss_of(desktop_pid_));
  peak = std::max(peak, rss_of(desktop_pid_));
  const size_t growth = peak > before ? peak - before : 0;
  std::printf("stalled page: desktop RSS %zu MiB before, %zu MiB at the peak; the host sent %s\n", before / kMiB,
              peak / kMiB, done->dump().c_str());
  EXPECT_LE(growth, kBound) << growth / kMiB << " MiB";

  // The page runs again and takes what waited: a listing sent after the
  // flood reaches it.
  ASSERT_TRUE(wd.execute("document.getElementById('b-files').click(); return true;").ok());
  host_->send({{"cmd", "listing"}, {"path", "/after"}, {"entries", {{{"name", "after.txt"}, {"size", 1}}}}});
  constexpr const char* kAfter = R"(
    return [...document.querySelectorAll('#files-list button')].some((b) => b.textContent.includes('after.txt')) || null;)";
  ASSERT_TRUE(desk_.wait_for(kAfter, Json::array(), 120s).ok());

  // A second flood with the page reading: page commands keep answering.
  host_->send({{"cmd", "flood"}, {"seconds", 6}, {"clipboard", false}});
  std::vector<double> trips;
  while (!host_->wait_for("flood_done", 1ms)) trips.push_back(round_trip_ms());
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
