/*
 * Finds the active desktop session and starts child processes that are killed when their parent
 * goes. A session source answers active() with a session id and the environment for reaching its
 * display and sound, taken from a key=value file or from the login manager; without a display
 * there is no session. TiedChild::start forks and returns an object holding the pid and a pidfd.
 * Its methods share reaped_: once the exit has been collected the pid must not be signalled, since
 * the kernel may give it to another process.
 */
#include "platform/session_worker.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-login.h>
#include "lazy_systemd.h"
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace pemvo::platform {

namespace fs = std::filesystem;

namespace {

class FileSessionSource final : public SessionSource {
 public:
  explicit FileSessionSource(fs::path path) : path_(std::move(path)) {}
  std::optional<ConsoleSession> active() override {
    // Opened anew on each call, so a changed file shows up at the next one.
    std::ifstream in(path_);
    if (!in) return std::nullopt;
    ConsoleSession s;
    bool display = false;
    for (std::string line; std::getline(in, line);) {
      // Split at the first '=' so that a value may contain more of them.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq);
      const std::string value = line.substr(eq + 1);
      if (key == "id") {
        s.id = value;
        continue;
      }
      for (const char* known : kSessionVariables) {
        // Names outside kSessionVariables are ignored. An empty DISPLAY is dropped too and so
        // counts as no session.
        if (key == known && !value.empty()) {
          s.env.emplace_back(key, value);
          display = display || key == "DISPLAY";
        }
      }
    }
    if (!display) return std::nullopt;
    return s;
  }

 private:
  fs::path path_;
};

// One variable of a process's environment.
std::optional<std::string> process_variable(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = name + "=";
  // The kernel separates the entries with zero bytes, not newlines.
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

// The session's leader process, from the login manager's record of it (this
// systemd's library offers no call for it).
std::optional<pid_t> session_leader(const std::string& session) {
  std::ifstream in("/run/systemd/sessions/" + session);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("LEADER=", 0) == 0) {
      try {
        // "LEADER=1234" gives 1234; stol throws on text that is no number or is too large, which
        // counts as no leader.
        return static_cast<pid_t>(std::stol(line.substr(7)));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

class LoginSessionSource final : public SessionSource {
 public:
  std::optional<ConsoleSession> active() override {
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || session == nullptr) return std::nullopt;
    // The library allocates the string with malloc; the owner frees it on each return below.
    std::unique_ptr<char, decltype(&std::free)> session_owner(session, &std::free);
    char* display = nullptr;
    if (sd_session_get_display(session, &display) < 0 || display == nullptr || *display == '\0') {
      std::free(display);
      return std::nullopt;
    }
    ConsoleSession s;
    s.id = session;
    s.env.emplace_back("DISPLAY", display);
    std::free(display);
    // The X authority file: as the session's leader knows it, else the
    // user's usual one.
    std::optional<std::string> xauthority;
    if (auto leader = session_leader(session)) xauthority = process_variable(*leader, "XAUTHORITY");
    if (!xauthority) {
      if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_dir != nullptr) {
        const fs::path home_file = fs::path(pw->pw_dir) / ".Xauthority";
        std::error_code ec;
        if (fs::exists(home_file, ec)) xauthority = home_file.string();
      }
    }
    if (xauthority) s.env.emplace_back("XAUTHORITY", *xauthority);
    const fs::path pulse = "/run/user/" + std::to_string(uid) + "/pulse/native";
    std::error_code ec;
    if (fs::exists(pulse, ec)) s.env.emplace_back("PULSE_SERVER", "unix:" + pulse.string());
    return s;
  }
};

// Calls the kernel directly, so no C library wrapper is needed.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::unique_ptr<SessionSource> login_session_source() { return std::make_unique<LoginSessionSource>(); }
std::unique_ptr<SessionSource> file_session_source(fs::path path) {
  return std::make_unique<FileSessionSource>(std::move(path));
}

base::Result<std::unique_ptr<TiedChild>> TiedChild::start(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env) {
  // Everything the child touches is made before the fork: after it, only
  // calls that are safe in a copy of a threaded process.
  std::vector<char*> argv, envp;
  // These point into the caller's strings, which must stay unchanged until the fork. execve does
  // no PATH search, so args[0] has to be a path, and env is the child's whole environment.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Error::from_errno(errno).context("fork");
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, not just the process, so start has
    // to be called from a thread that lives as long as the child should.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
    // The parent may have gone before the line above armed the signal.
    if (::getppid() != parent) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Saved first, as kill and waitpid may overwrite errno.
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Error::from_errno(err).context("pidfd_open");
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<TiedChild>(new TiedChild(pid, pidfd));
}

TiedChild::~TiedChild() {
  kill();
  ::close(pidfd_);
}

void TiedChild::reap_if_done() {
  if (reaped_) return;
  // With WNOHANG, waitid also returns 0 when the child is still running and leaves si_pid at 0;
  // the zeroed struct and the pid comparison tell the two apart.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid_) reaped_ = true;
}

bool TiedChild::running() {
  reap_if_done();
  return !reaped_;
}

bool TiedChild::wait_exit(std::chrono::milliseconds timeout) {
  if (!running()) return true;
  // A pidfd turns readable when its process exits, so the poll ends at once instead of checking at
  // intervals.
  pollfd p{pidfd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return !running();
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // Calling running() here also reaps the child, so its pid does not stay behind as a zombie.
    if (r > 0) return !running();
    if (r < 0 && errno != EINTR) return !running();
  }
}

void TiedChild::kill() {
  // An unreaped child keeps its pid, so the signal below cannot hit a stranger.
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace pemvo::platform
