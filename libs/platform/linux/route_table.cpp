#include "platform/route_table.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/unicode.h"

extern char** environ;

namespace pemvo::platform {

namespace {

struct ChildOutcome {
  int exit_code = -1;
  std::string error_output;
};

// Starts argv[0] from PATH with stdin and stdout on /dev/null, collects its
// error output and waits for it.
base::Result<ChildOutcome> run_collecting_errors(const std::vector<std::string>& args) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Error::from_errno(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    return base::Error::from_errno(rc);
  }
  ChildOutcome out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(err_pipe[0], buf, sizeof(buf));
    if (n > 0) {
      out.error_output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace

base::Status RouteTable::change(Change change, std::string_view prefix, bool ipv6) const {
  const std::vector<std::string> args = {program_, ipv6 ? "-6" : "-4", "route",
                                         change == Change::add ? "add" : "del", std::string(prefix),
                                         "dev", device_};
  auto ran = run_collecting_errors(args);
  if (!ran.ok()) return std::move(ran).error().context("執行 VPN 路由設定");
  if (ran->exit_code != 0) {
    return base::Error("設定 VPN 路由 " + std::string(prefix) + " 失敗：" + base::lossy_utf8(ran->error_output));
  }
  return base::ok_status();
}

}  // namespace pemvo::platform
