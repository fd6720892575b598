/*
 * Keeps one remote-desktop worker process running in whichever console session is active.
 * supervise polls the session source once per pass and drops or launches a worker to match.
 * SessionWorker ties the child process to its stop event, so dropping that object is how supervise
 * ends a worker. The launcher from agent_worker_launcher starts the given executable with the
 * event's name on its command line and an environment filtered by worker_environment. A failed
 * event or launch is only logged, and the next pass tries again.
 */
#include "rd/rd_supervisor.h"

#include <unistd.h>

#include <optional>

#include "base/log.h"
#include "base/random.h"
#include "platform/stop_event.h"

extern char** environ;

namespace pemvo::agent {

namespace {

constexpr const char* kTarget = "pemvo_agent::rd_service::platform";

// One worker with its event; dropping it runs the stop procedure.
class SessionWorker {
 public:
  SessionWorker(std::unique_ptr<platform::TiedChild> child, std::unique_ptr<platform::StopEvent> event,
                platform::ConsoleSession session, std::chrono::milliseconds grace)
      : child_(std::move(child)), event_(std::move(event)), session_(std::move(session)), grace_(grace) {}
  // The event comes first so the worker can end by itself; the kill follows only if it is still
  // running after grace_. The destructor therefore blocks its caller for up to that long.
  ~SessionWorker() {
    event_->set();
    if (!child_->wait_exit(grace_)) child_->kill();
  }
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // A worker that ended on its own also makes this false, which is how supervise notices it and
  // starts another.
  bool serves(const platform::ConsoleSession& session) { return session_ == session && child_->running(); }

 private:
  std::unique_ptr<platform::TiedChild> child_;
  std::unique_ptr<platform::StopEvent> event_;
  platform::ConsoleSession session_;
  std::chrono::milliseconds grace_;
};

bool is_session_variable(std::string_view entry) {
  for (const char* name : platform::kSessionVariables) {
    const std::string_view n(name);
    // The '=' test keeps longer names apart: for a listed name X, "X=1" matches while "XY=1" and a
    // bare "X" do not. The size test also keeps entry[n.size()] in range.
    if (entry.size() > n.size() && entry.starts_with(n) && entry[n.size()] == '=') return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> worker_environment(const std::vector<std::string>& service_env,
                                            const platform::ConsoleSession& session) {
  std::vector<std::string> env;
  for (const auto& e : service_env) {
    if (!is_session_variable(e)) env.push_back(e);
  }
  for (const auto& [k, v] : session.env) env.push_back(k + "=" + v);
  return env;
}

WorkerLauncher agent_worker_launcher(std::filesystem::path executable) {
  return [executable = std::move(executable)](const platform::ConsoleSession& session,
                                              const std::string& stop_event) {
    std::vector<std::string> own;
    // The environment is read at each launch, not when the launcher is made.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
    return platform::TiedChild::start({executable.string(), "rd", "service", "worker", "--stop-event", stop_event},
                                      worker_environment(own, session));
  };
}

void supervise(const base::CancelToken& stop, platform::SessionSource& sessions, const WorkerLauncher& launch,
               const std::filesystem::path& run_dir, const SupervisorTiming& timing, const SupervisorHooks& hooks) {
  std::unique_ptr<SessionWorker> worker;
  // The wait is both the pause between passes and the exit test, so the first launch comes one
  // pass after the start.
  while (!stop.wait_for(timing.pass)) {
    const std::optional<platform::ConsoleSession> session = sessions.active();
    if (worker) {
      if (session && worker->serves(*session)) continue;
      // The old worker is gone before the next is launched, so two never overlap. With no active
      // session this leaves none running.
      worker.reset();
    }
    if (!session) continue;
    const std::string id = session->id;
    auto event = platform::StopEvent::create(run_dir, base::OsRandom::instance());
    if (!event.ok()) {
      PEMVO_WARN(kTarget, "啟動互動工作階段失敗，稍後重試", {"session", id}, {"error", event.error()});
      continue;
    }
    auto child = launch(*session, (*event)->name());
    if (!child.ok()) {
      PEMVO_WARN(kTarget, "啟動互動工作階段失敗，稍後重試", {"session", id}, {"error", child.error()});
      continue;
    }
    // Read now, because the child is moved into the SessionWorker on the next line.
    const pid_t pid = (*child)->pid();
    worker = std::make_unique<SessionWorker>(std::move(child).value(), std::move(event).value(), *session,
                                             timing.stop_grace);
    if (hooks.started) hooks.started(pid, *session);
  }
  worker.reset();
}

}  // namespace pemvo::agent
