/*
 * Installs, stops, removes and queries systemd services, and runs a program's body as one. The
 * manager writes a unit file and leaves the rest to the systemctl program, whose error output
 * becomes the returned error. On the service's side, serve_as_service blocks the stop signals,
 * turns the first into a cancelled token and sends the notifications that Type=notify in the unit
 * text relies on. Call it before starting other threads: one with the signals unblocked could
 * receive them in the usual way.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include "lazy_systemd.h"
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "platform/child_process.h"
#include "platform/service_manager.h"

namespace pemvo::platform {

namespace fs = std::filesystem;

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::StartPending: return "StartPending";
    case ServiceState::StopPending: return "StopPending";
    case ServiceState::Running: return "Running";
    case ServiceState::ContinuePending: return "ContinuePending";
    case ServiceState::PausePending: return "PausePending";
    case ServiceState::Paused: return "Paused";
  }
  // Reached only by a value outside the enum.
  return "Stopped";
}

namespace {

// One word of an ExecStart line: always quoted; systemd expands % and $.
std::string exec_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // The word a"b%c$d becomes "a\"b%%c$$d", which systemd turns back into the original.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  out += '"';
  return out;
}

// A value on one unit-file line.
std::string one_line(std::string_view text) {
  std::string out;
  // A line break would end the value and let the rest be read as a directive of its own.
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string systemd_unit_text(const ServiceDefinition& service) {
  std::string exec = exec_word(service.executable.string());
  for (const auto& a : service.arguments) exec += " " + exec_word(a);
  std::string text = "[Unit]\nDescription=" + one_line(service.display_name) + "\n";
  // Description= already carries the display name, so the longer text goes in as a unit-file
  // comment.
  if (!service.description.empty()) text += "# " + one_line(service.description) + "\n";
  // An interval of 0 turns off systemd's limit on frequent starts, so a service that keeps failing
  // is retried every 5 seconds without end. Type=notify holds the unit in "activating" until
  // READY=1 arrives, and NotifyAccess=main takes that only from the main process.
  text +=
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=" + exec + "\n"
      "Restart=on-failure\n"
      "RestartSec=5\n";
  // With "mixed", SIGTERM goes to the main process alone, which can then end its children in
  // order; SIGKILL later goes to whatever is left.
  if (service.main_process_stops_children) text += "KillMode=mixed\n";
  text +=
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return text;
}

// No value means the unit is not installed. Active states not named here, such as "inactive" and
// "failed", count as Stopped.
std::optional<ServiceState> state_from_systemd(std::string_view load_state, std::string_view active_state) {
  if (load_state == "not-found" || load_state.empty()) return std::nullopt;
  if (active_state == "active" || active_state == "reloading") return ServiceState::Running;
  if (active_state == "activating") return ServiceState::StartPending;
  if (active_state == "deactivating") return ServiceState::StopPending;
  return ServiceState::Stopped;
}

namespace {

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(fs::path unit_dir) : unit_dir_(std::move(unit_dir)) {}

  base::Status install(const ServiceDefinition& service) override {
    // The file must exist before daemon-reload, and systemd must have read it before enable and
    // start can use it. A failing step does not undo the earlier ones.
    PEMVO_CHECK(base::write_file_atomic(unit_path(service.name), systemd_unit_text(service), 0644));
    PEMVO_CHECK(systemctl({"daemon-reload"}));
    PEMVO_CHECK(systemctl({"enable", unit(service.name)}));
    return systemctl({"start", unit(service.name)});
  }

  base::Status stop(const std::string& name) override {
    PEMVO_TRY(auto st, state(name));
    // A service that is missing or already stopped counts as success.
    if (!st || *st == ServiceState::Stopped) return base::ok_status();
    // systemctl waits for the stop job to finish.
    return systemctl({"stop", unit(name)});
  }

  base::Status remove(const std::string& name) override {
    const fs::path path = unit_path(name);
    std::error_code ec;
    // symlink_status looks at the link itself, so a unit that is a dangling link can still be
    // removed.
    if (!fs::exists(fs::symlink_status(path, ec))) {
      return base::Error("unit " + unit(name) + " is not installed",
                         std::make_error_code(std::errc::no_such_file_or_directory));
    }
    PEMVO_CHECK(stop(name));
    // Disabling comes before the file is deleted, because systemctl reads the [Install] section to
    // find what to undo.
    PEMVO_CHECK(systemctl({"disable", unit(name)}));
    // remove returns false without an error when the file is already gone, which is fine here.
    if (!fs::remove(path, ec) && ec) return base::Error::from_code(ec);
    return systemctl({"daemon-reload"});
  }

  base::Result<std::optional<ServiceState>> state(const std::string& name) override {
    // Prints lines such as "LoadState=loaded" and "ActiveState=active"; they are matched by key,
    // so their order does not matter. An unknown unit is reported as "not-found", not as a failed
    // command.
    PEMVO_TRY(std::string shown, systemctl_output({"show", "-p", "LoadState", "-p", "ActiveState", unit(name)}));
    std::string load, active;
    size_t pos = 0;
    while (pos < shown.size()) {
      size_t nl = shown.find('\n', pos);
      if (nl == std::string::npos) nl = shown.size();
      const std::string_view line(shown.data() + pos, nl - pos);
      if (line.starts_with("LoadState=")) load = line.substr(10);
      if (line.starts_with("ActiveState=")) active = line.substr(12);
      pos = nl + 1;
    }
    return state_from_systemd(load, active);
  }

 private:
  static std::string unit(const std::string& name) { return name + ".service"; }
  fs::path unit_path(const std::string& name) const { return unit_dir_ / unit(name); }

  static base::Result<std::string> systemctl_output(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    PEMVO_TRY(auto ran, run_program(args));
    if (ran.exit_code != 0) {
      std::string why = base::lossy_utf8(ran.errors);
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      // args[0] is now "systemctl", so args[1] is the verb, as in "systemctl stop exited with 1".
      if (why.empty()) why = "systemctl " + args[1] + " exited with " + std::to_string(ran.exit_code);
      return base::Error(why);
    }
    return std::move(ran.output);
  }
  static base::Status systemctl(std::vector<std::string> args) {
    PEMVO_TRY(auto out, systemctl_output(std::move(args)));
    (void)out;
    return base::ok_status();
  }

  fs::path unit_dir_;
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager(const Env& env) {
  // The variable replaces the folder for unit files only; systemctl is run the same way.
  auto dir = env.get_non_empty("PEMVO_SYSTEMD_UNIT_DIR");
  return std::make_unique<SystemdManager>(dir ? fs::path(*dir) : fs::path("/etc/systemd/system"));
}

base::Status started_by_service_manager(const Env& env) {
  if (env.get("INVOCATION_ID") || env.get("NOTIFY_SOCKET")) return base::ok_status();
  return base::Error("not started by the service manager (neither INVOCATION_ID nor NOTIFY_SOCKET is set)");
}

base::Status serve_as_service(const std::function<base::Status(const base::CancelToken& stop)>& body) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Threads started from here on inherit the blocked set; the signals reach
  // only the descriptor below.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) return base::Error::from_errno(rc);
  // A blocked signal stays pending, so one that arrives before the watcher polls is still
  // delivered through this descriptor.
  const int sig_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (sig_fd < 0) return base::Error::from_errno(errno);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) {
    const int err = errno;
    ::close(sig_fd);
    return base::Error::from_errno(err);
  }
  base::CancelToken stop;
  // The scope below makes sure the watcher has ended before the descriptors it polls are closed.
  base::Status result;
  {
    base::OwnedThread watcher([&stop, sig_fd, wake_fd](const base::CancelToken& own) {
      auto wake = own.on_cancel([wake_fd] {
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
      });
      pollfd fds[2] = {{sig_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Set when body returns by itself; the watcher then leaves without cancelling or
        // announcing a stop.
        if (fds[1].revents != 0) return;
        signalfd_siginfo info;
        if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          // systemd hears of the stop before body does, so the service shows as stopping while
          // body winds down.
          sd_notify(0, "STOPPING=1");
          stop.cancel();
          return;
        }
      }
    });
    // Sent before body runs, so systemd counts the service as started before body has set anything
    // up. Without NOTIFY_SOCKET the call does nothing.
    sd_notify(0, "READY=1");
    result = body(stop);
    watcher.stop_and_join();
  }
  ::close(sig_fd);
  ::close(wake_fd);
  return result;
}

}  // namespace pemvo::platform
