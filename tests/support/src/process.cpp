/*
 * Runs other programs for the tests, either to completion with their output captured or in the
 * background with output sent to a file, and manages temporary directories. Commands given as an
 * argument list are executed directly, without a shell; only shell_output goes through one.
 */
#include "test_support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pemvo::test_support {

using base::Error;
using base::Result;

// *wait_status gets the raw status from pclose, to be read with WIFEXITED and the like, or -1 if
// popen failed.
std::string shell_output(const std::string& command, int* wait_status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (wait_status) *wait_status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  if (wait_status) *wait_status = status;
  return out;
}

// An error result means the command could not be started at all. A program that is missing shows
// up as exit code 127, and one ended by a signal as -1.
Result<CommandOutput> run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("empty command");
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return Error::from_errno(errno).context("pipe");
  }
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Error::from_errno(errno).context("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent must close its write ends, or the reads below would never reach end of file.
  close(out[1]);
  close(err[1]);
  CommandOutput result;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are drained together. Reading one to its end first could hang, with the child
  // blocked on the other pipe once that is full.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe drops out while the other goes on.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// Returns the child's pid, or -1 if it could not be spawned. Nothing here waits for the child;
// that is left to the caller.
int spawn_process(const std::vector<std::string>& argv, char* const* envp, const std::filesystem::path& output) {
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string out = output.empty() ? std::string("/dev/null") : output.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // stderr is a copy of stdout, so both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int start_process(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  return spawn_process(argv, environ, output);
}

// env replaces the whole environment of the child instead of adding to it.
int start_process_with_env(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::filesystem::path& output) {
  std::vector<std::string> entries = env;
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  return spawn_process(argv, envp.data(), output);
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With PATH "/a:/b" this tries "/a/" plus the name, then "/b/" plus the name; start then becomes
  // 6, past the size of 5, and the loop ends.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string candidate = p.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pemvo-test-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, and the destructor then
  // removes nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace pemvo::test_support
