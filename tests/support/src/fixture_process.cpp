/*
 * Runs a helper program as a child process and talks to it in lines of JSON: commands go to its
 * stdin, events come back from its stdout. start() forks the child, hands its output to a reader
 * thread and returns once the child has sent a "ready" event. The reader appends each line to
 * events_, and waiting callers search that list and mark what they take. The mutex mu_ guards
 * events_, taken_ and ended_, and cv_ wakes waiters on a new event or the end of output.
 */
#include "test_support/fixture_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pemvo::test_support {

using base::Error;
using base::Result;

Result<std::unique_ptr<FixtureProcess>> FixtureProcess::start(std::vector<std::string> argv) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return Error::from_errno(errno).context("pipe");
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return Error::from_errno(errno).context("fork");
  if (pid == 0) {
    // dup2 copies do not inherit close-on-exec, so these two ends survive execv although the pipes
    // were made with O_CLOEXEC.
    dup2(in[0], 0);
    dup2(out[1], 1);
    // Sockets the test holds must not stay open in the server.
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent drops the child's ends. While it held out[1], the reader would never see end of
  // file after the child exits.
  close(in[0]);
  close(out[1]);
  std::unique_ptr<FixtureProcess> p(new FixtureProcess());
  p->pid_ = pid;
  p->in_fd_ = in[1];
  p->out_fd_ = out[0];
  // The descriptors are set before the thread starts, because read_loop uses out_fd_ at once.
  p->reader_ = std::thread([raw = p.get()] { raw->read_loop(); });
  // A child that dies early, such as one whose execv failed, ends the output and so this wait,
  // without using up the 20 seconds. On failure p's destructor reaps the child.
  auto ready = p->wait_for("ready", std::chrono::seconds(20));
  if (!ready) return Error("fixture did not report ready: " + argv.back());
  p->ready_ = *ready;
  return p;
}

Result<std::unique_ptr<FixtureProcess>> FixtureProcess::start_rd(const std::string& script,
                                                                std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(PEMVO_TEST_SOURCE_DIR) + "/tests/fixtures/rd/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return start(std::move(argv));
}

FixtureProcess::~FixtureProcess() {
  if (in_fd_ >= 0) close(in_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // With the child gone its end of the pipe closes and read_loop runs out. Join before closing
  // out_fd_, so the thread never reads a closed or reused descriptor.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void FixtureProcess::read_loop() {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may hold several lines or part of one; an unfinished tail stays in pending for the
    // next read.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      Json ev = Json::parse(line, nullptr, false);
      if (ev.is_discarded()) ev = Json{{"ev", "unparsed"}, {"line", line}};
      std::lock_guard lk(mu_);
      events_.push_back(std::move(ev));
      taken_.push_back(false);
      cv_.notify_all();
    }
  }
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

void FixtureProcess::send(const Json& command) {
  std::string line = command.dump() + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(in_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Any "error" event answers the command too, with false, so a refusal does not have to wait for
// the timeout. An "ok" counts only if its "cmd" matches.
bool FixtureProcess::command(const Json& command, std::chrono::milliseconds timeout) {
  send(command);
  auto ev = wait(
      [&](const Json& e) {
        const auto kind = e.value("ev", "");
        return (kind == "ok" && e.value("cmd", "") == command.value("cmd", "")) || kind == "error";
      },
      timeout);
  return ev && ev->value("ev", "") == "ok";
}

std::optional<FixtureProcess::Json> FixtureProcess::wait(const Predicate& pred, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t scan = 0;
  for (;;) {
    // scan keeps its place across wake-ups, so each event is tested once per call; events taken by
    // earlier calls are skipped.
    for (; scan < events_.size(); ++scan) {
      if (!taken_[scan] && pred(events_[scan])) {
        taken_[scan] = true;
        return events_[scan];
      }
    }
    if (ended_) return std::nullopt;
    // An event may arrive just as the deadline passes. Then scan is behind the list, and the loop
    // checks the new events before giving up.
    if (cv_.wait_until(lk, deadline) == std::cv_status::timeout && scan == events_.size()) return std::nullopt;
  }
}

std::optional<FixtureProcess::Json> FixtureProcess::wait_for(const std::string& ev, std::chrono::milliseconds timeout) {
  return wait([&](const Json& e) { return e.value("ev", "") == ev; }, timeout);
}

// Also returns events that wait() has already taken, and takes none itself.
std::vector<FixtureProcess::Json> FixtureProcess::all(const Predicate& pred) const {
  std::lock_guard lk(mu_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

}  // namespace pemvo::test_support
