// The interactive session on the console, and the worker process the
// remote-desktop service runs in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pemvo::platform {

// The variables a session gives its programs.
inline constexpr const char* kSessionVariables[] = {"DISPLAY", "XAUTHORITY", "PULSE_SERVER"};

struct ConsoleSession {
  std::string id;
  // DISPLAY, XAUTHORITY and the sound server (PULSE_SERVER), those that are known.
  std::vector<std::pair<std::string, std::string>> env;
  bool operator==(const ConsoleSession&) const = default;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The active session on the console; none when there is none or it has no
  // X display.
  virtual std::optional<ConsoleSession> active() = 0;
};

// The system's login manager: the active session of seat0.
std::unique_ptr<SessionSource> login_session_source();
// A file of `id=...`, `DISPLAY=...`, `XAUTHORITY=...`, `PULSE_SERVER=...`
// lines (tests); no file or no DISPLAY: no session.
std::unique_ptr<SessionSource> file_session_source(std::filesystem::path path);

// A child process that dies with the thread that started it: the kernel
// kills it when that thread ends (so start it from a thread that lives as
// long as the process), and it checks once more after arming that, in case
// its parent is already gone. Killed and reaped when dropped.
class TiedChild {
 public:
  // Starts `args[0]` (a path) with exactly `env`.
  static base::Result<std::unique_ptr<TiedChild>> start(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& env);
  ~TiedChild();
  TiedChild(const TiedChild&) = delete;
  TiedChild& operator=(const TiedChild&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits up to `timeout` for the child to end; true when it has.
  bool wait_exit(std::chrono::milliseconds timeout);
  // Ends the child at once and reaps it.
  void kill();

 private:
  TiedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void reap_if_done();
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

}  // namespace pemvo::platform
