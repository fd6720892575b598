// The login manager's session source against stand-in records: the login
// library reads the manager's state files under /run, so a child process
// mounts a folder of made-up records over /run in a mount namespace of its
// own, and asks the source there. The machine's own /run is never touched.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/session_worker.h"
#include "test_support/process.h"

namespace pemvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string describe(const std::optional<ConsoleSession>& s) {
  if (!s) return "none";
  std::string out = s->id;
  for (const auto& [k, v] : s->env) out += " " + k + "=" + v;
  return out;
}

// A process whose environment holds `xauthority`, as a session's leader.
class Leader {
 public:
  explicit Leader(const std::string& xauthority) {
    std::string var = "XAUTHORITY=" + xauthority;
    char* envp[] = {var.data(), nullptr};
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execve(argv[0], const_cast<char**>(argv), envp);
      ::_exit(127);
    }
    // Its environment is the new one only once it runs sleep.
    const auto until = std::chrono::steady_clock::now() + 5s;
    for (std::string name; name != "sleep" && std::chrono::steady_clock::now() < until;) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::getline(comm, name);
      if (name != "sleep") std::this_thread::sleep_for(5ms);
    }
  }
  ~Leader() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Asks the login source once per folder, each folder mounted over /run in
// turn, in a child with its own mount namespace. One line per folder, or
// "unshare: ..." / "mount: ..." when the machine does not allow it.
std::vector<std::string> ask_with_run_folders(const std::vector<fs::path>& folders) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    auto say = [&](const std::string& line) {
      const std::string text = line + "\n";
      (void)!::write(fds[1], text.data(), text.size());
    };
    if (::unshare(CLONE_NEWNS) != 0) {
      say(std::string("unshare: ") + std::strerror(errno));
      ::_exit(0);
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      say(std::string("mount: ") + std::strerror(errno));
      ::_exit(0);
    }
    auto source = login_session_source();
    for (const auto& folder : folders) {
      if (::mount(folder.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
        say(std::string("mount: ") + std::strerror(errno));
        ::_exit(0);
      }
      say(describe(source->active()));
      ::umount2("/run", MNT_DETACH);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(LoginSessionSource, ReadsSeat0sActiveSessionFromTheLoginManagersRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting over /run in a namespace needs root";
  test_support::TempDir dir;
  Leader leader("/home/u/.Xauthority-c2");
  // A user id that no account has, so there is no home folder to fall back on.
  const std::string uid = "4242";

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below /run, content
    std::string want;
  };
  const std::string active = "ACTIVE=c2\nACTIVE_UID=" + uid + "\n";
  const std::vector<Case> cases = {
      {"no records at all", {}, "none"},
      {"a seat with no active session", {{"systemd/seats/seat0", "STATE=online\n"}}, "none"},
      {"an X session with its leader and a sound server",
       {{"systemd/seats/seat0", active},
        {"systemd/sessions/c2",
         "TYPE=x11\nDISPLAY=:5\nLEADER=" + std::to_string(leader.pid()) + "\nUID=" + uid + "\n"},
        {"user/" + uid + "/pulse/native", ""}},
       "c2 DISPLAY=:5 XAUTHORITY=/home/u/.Xauthority-c2 PULSE_SERVER=unix:/run/user/" + uid + "/pulse/native"},
      {"an X session without a leader's record or sound server",
       {{"systemd/seats/seat0", active}, {"systemd/sessions/c2", "TYPE=x11\nDISPLAY=:7\n"}},
       "c2 DISPLAY=:7"},
      {"a session without an X display counts as none",
       {{"systemd/seats/seat0", active},
        {"systemd/sessions/c2", "TYPE=wayland\nLEADER=" + std::to_string(leader.pid()) + "\n"}},
       "none"},
      {"the active session's record is missing", {{"systemd/seats/seat0", active}}, "none"},
      {"another seat's session is not the console's",
       {{"systemd/seats/seat1", active}, {"systemd/sessions/c2", "TYPE=x11\nDISPLAY=:5\n"}},
       "none"},
  };
  std::vector<fs::path> folders;
  for (size_t i = 0; i < cases.size(); ++i) {
    folders.push_back(dir / std::to_string(i));
    fs::create_directories(folders.back());
    for (const auto& [path, content] : cases[i].files) write(folders.back() / path, content);
  }

  const auto got = ask_with_run_folders(folders);
  if (!got.empty() && (got[0].rfind("unshare:", 0) == 0 || got[0].rfind("mount:", 0) == 0)) {
    GTEST_SKIP() << "no private mount namespace here: " << got[0];
  }
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
}

}  // namespace
}  // namespace pemvo::platform
