// Helper programs a bench starts and stops itself (iperf3, socat, the
// agent), with their output silenced.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace pemvo::bench {

// Starts argv[0] (looked up on PATH) with `env` added to ours.
inline pid_t spawn(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {}) {
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  std::fflush(stdout);  // the child must not write our buffered lines again
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    // One call closes the lot; the loop is for kernels older than 5.9.
    if (close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 65536; ++fd) close(fd);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execvp(c[0], c.data());
    _exit(127);
  }
  return pid;
}

inline void stop(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace pemvo::bench
