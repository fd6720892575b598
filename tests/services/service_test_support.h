// A sandbox for the service commands: private ProgramData, ProgramFiles and
// unit folders, the stand-in `systemctl` first on PATH, and helpers to run
// the agent there.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/notify_socket.h"
#include "test_support/process.h"

namespace pemvo::agent {

// A file that cannot be opened gives an empty string, so callers searching for text simply find
// nothing.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The file's SHA-256 in hex, read in large pieces (the agent's files are
// big, and byte-wise reading is slow under the sanitizers).
std::string file_digest(const std::filesystem::path& p);
// lstat describes a link itself and not its target. The failure value 0xFFFF is larger than the
// mask 07777, so it never equals a real mode.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}
// On failure the result is 65535 and not 0, so a missing file cannot pass for one owned by root.
inline unsigned owner_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : 0xFFFFu;
}

// A process started with an environment of our choosing.
struct Child {
  pid_t pid = -1;
  Child() = default;
  // The source gives up its pid, so only one of the two objects kills and reaps the process.
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)) {}
  ~Child() {
    // The check matters, since kill with -1 would signal every process the test may reach.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit code; -1 when it did not end in time (or died of a signal).
  int wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // Once reaped, the number may be given to another process, so it is forgotten before the
        // destructor could signal it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // The pid is kept on a timeout, so the caller may wait again and the destructor still ends
      // the process.
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

using test_support::NotifySocket;

class ServiceSandbox : public ::testing::Test {
 protected:
  // Only the unit folder is created; "pd" and "pf" are left to the install or to the test.
  void SetUp() override {
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ / "units");
  }

  std::map<std::string, std::string> base_env() const {
    return {{"PATH", std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/services:/usr/sbin:/usr/bin:/sbin:/bin"},
            {"ProgramData", (dir_ / "pd").string()},
            {"ProgramFiles", (dir_ / "pf").string()},
            {"PEMVO_SYSTEMD_UNIT_DIR", (dir_ / "units").string()},
            {"FAKE_SYSTEMCTL_LOG", (dir_ / "systemctl.log").string()},
            {"FAKE_SYSTEMCTL_STATE", (dir_ / "systemctl.state").string()},
            {"NO_COLOR", "1"},
            {"HOME", dir_.string()}};
  }

  test_support::CommandOutput run_agent(const std::filesystem::path& exe, std::vector<std::string> args,
                                        std::map<std::string, std::string> extra = {}) {
    std::vector<std::string> argv = {"env", "-i"};
    auto env = base_env();
    // Entries in extra replace those of base_env with the same name, which is how a test moves
    // ProgramFiles elsewhere.
    for (auto& [k, v] : extra) env[k] = v;
    for (auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(exe.string());
    argv.insert(argv.end(), args.begin(), args.end());
    // Waits for the command to end; start_agent is for one that must keep running while the test
    // acts on it.
    auto out = test_support::run_command(argv);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : test_support::CommandOutput{};
  }

  Child start_agent(const std::filesystem::path& exe, std::vector<std::string> args,
                    std::map<std::string, std::string> extra = {}) {
    auto env = base_env();
    for (auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> env_text;
    for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // The program's path becomes the first argument, as the called program expects.
    args.insert(args.begin(), exe.string());
    Child c;
    c.pid = test_support::start_process_with_env(args, env_text);
    return c;
  }

  void set_state(const std::string& load, const std::string& active) {
    // Opening the file this way empties it, so the new state replaces the old one.
    std::ofstream(dir_ / "systemctl.state") << "LoadState=" << load << "\nActiveState=" << active << "\n";
  }
  std::vector<std::vector<std::string>> systemctl_calls() const {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in(dir_ / "systemctl.log");
    for (std::string line; std::getline(in, line);) {
      calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
    }
    return calls;
  }

  test_support::TempDir tmp_;
  std::filesystem::path dir_;
};

}  // namespace pemvo::agent
