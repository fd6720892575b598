// pemvo-desktop in session with the hostile host stand-in
// (tests/fixtures/rd/hostile_host.py), found through the stand-in ID
// server: what the end-to-end tests and the benchmarks share.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "desktop_rig.h"
#include "test_support/fixture_process.h"

namespace pemvo::desktop_e2e {

// The resident size of process `pid`, in bytes.
inline size_t rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::atoll(line.c_str() + 6)) * 1024;
  }
  return 0;
}

// The child of `parent` running `name`.
inline pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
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
  explicit WorkingFolder(const std::filesystem::path& folder) : before(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  void restore() const { std::filesystem::current_path(before); }
  std::filesystem::path before;
};

class HostileSession {
 public:
  // The desktop starts in a working folder of its own (cwd()).
  HostileSession() { saved_.restore(); }

  // Starts the stand-ins and connects the page to the hostile host; the
  // failure, if any.
  base::Status connect() {
    using test_support::FixtureProcess;
    if (!desk_.ready()) return base::Error("the desktop did not start: " + desk_.log());
    auto id = FixtureProcess::start_rd("id_server.py");
    if (!id.ok()) return std::move(id).error();
    id_ = std::move(*id);
    auto host = FixtureProcess::start_rd("hostile_host.py");
    if (!host.ok()) return std::move(host).error();
    host_ = std::move(*host);
    const std::string addr = "127.0.0.1:" + std::to_string(host_->ready()["port"].get<int>());
    if (!id_->command({{"cmd", "punch_script"},
                       {"steps", Json::array()},
                       {"default", {{"do", "address"}, {"addr", addr}, {"is_local", true}, {"pk", "none"}}}})) {
      return base::Error("the ID server took no script");
    }
    pid_ = child_named(desk_.driver().pid(), "pemvo-desktop");
    if (pid_ <= 0) return base::Error("no pemvo-desktop process");
    if (auto ready = desk_.wait_for(kPageReady); !ready.ok()) return std::move(ready).error();
    auto filled = desk_.driver().execute(R"(
      for (const [id, v] of Object.entries(arguments[0])) document.getElementById(id).value = v;
      document.getElementById('go').click();
      return true;)",
                                         Json::array({{{"server", "127.0.0.1:" + std::to_string(id_->ready()["port"].get<int>())},
                                                       {"key", id_->ready()["key"].get<std::string>()},
                                                       {"relay", "127.0.0.1:9"},
                                                       {"peer", "123456789"},
                                                       {"password", "anything"}}}));
    if (!filled.ok()) return std::move(filled).error();
    if (!host_->wait_for("login", std::chrono::seconds(30))) return base::Error("no login: " + desk_.log());
    auto shown = desk_.wait_for("return document.getElementById('session').hidden ? null : true;");
    if (!shown.ok()) return std::move(shown).error();
    return base::ok_status();
  }

  // One page command's round trip, in milliseconds, as the page sees it;
  // -1 when it fails.
  double round_trip_ms() {
    auto r = desk_.driver().execute_async(R"(
      const done = arguments[arguments.length - 1];
      const start = performance.now();
      pemvo.invoke('load_settings').then(() => done(performance.now() - start), () => done(-1));)");
    return r.ok() ? r->get<double>() : -1;
  }

  // Blocks the page's script for `ms`: it reads nothing meanwhile. The page
  // keeps in window.__stall how late the block began and how long it lasted.
  bool stall_page(int ms) {
    return desk_.driver()
        .execute(R"(
          const ms = arguments[0], asked = Date.now();
          setTimeout(() => {
            const start = Date.now(), end = start + ms;
            while (Date.now() < end);
            window.__stall = [start - asked, Date.now() - start];
          }, 0);
          return true;)",
                 Json::array({ms}))
        .ok();
  }

  Desktop& desk() { return desk_; }
  test_support::FixtureProcess& host() { return *host_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& cwd() const { return cwd_.path(); }

 private:
  test_support::TempDir cwd_;
  WorkingFolder saved_{cwd_.path()};
  Desktop desk_{""};
  std::unique_ptr<test_support::FixtureProcess> id_;
  std::unique_ptr<test_support::FixtureProcess> host_;
  pid_t pid_ = -1;
};

}  // namespace pemvo::desktop_e2e
