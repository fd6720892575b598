/*
 * Maps a command name to its account function and runs that on a new thread, then turns the result
 * into JSON text for the callback. Each thread belongs to a Job in a list guarded by the mutex; it
 * marks its Job finished as its last step, and a later start joins and removes it. The threads use
 * the service's members through `this`, which holds because the destructor joins them before those
 * members go away.
 */
#include "account/service.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_any.h"
#include "base/json_write.h"

namespace pemvo::account {

namespace json = base::json;

namespace {

// The five members are required, so a missing one fails the read. The static record is built on
// first use and shared by later calls.
bool read_value(json::Reader& r, LoginArgs& v) {
  static const json::Record<LoginArgs> rec(
      "the sign-in arguments",
      {json::member<&LoginArgs::base>("base", json::Need::required),
       json::member<&LoginArgs::username>("username", json::Need::required),
       json::member<&LoginArgs::password>("password", json::Need::required),
       json::member<&LoginArgs::secret>("secret", json::Need::required),
       json::member<&LoginArgs::code>("code", json::Need::required)},
      json::RecordOptions{.allow_array = false});
  return rec.read(r, v);
}

// Failure texts go to the page as JSON too, so they are quoted and escaped here.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

}  // namespace

AccountService::AccountService(std::function<std::string()> device_name, ApiTiming timing)
    : device_name_(std::move(device_name)), timing_(timing) {}

// The list is swapped out under the lock and joined without it: a thread ending now needs the
// mutex to mark itself finished, and joining it with the mutex held would deadlock.
AccountService::~AccountService() {
  std::list<std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lk(mu_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job->thread.stop_and_join();
}

bool AccountService::run(std::string_view command, std::optional<std::string_view> args, Done done) {
  if (command == "account_login") {
    LoginArgs login;
    json::ReaderOptions options;
    options.positions = false;
    auto st = json::parse(args.value_or(""), [&](json::Reader& r) { return read_value(r, login); }, options);
    if (!st.ok()) {
      // Arguments that do not parse are answered at once on the caller's thread, with no Job made.
      // The result is still true, because the command name was known.
      done(false, json_text(fmt::format("invalid args for command `account_login`: {}", st.error().message())));
      return true;
    }
    // The device name is fetched here, on the caller's thread, and the arguments are moved in,
    // since `login` is gone when the thread runs.
    start([this, login = std::move(login), name = device_name_()](const base::CancelToken& stop) {
      return account_login(account_, login, name, timing_, stop);
    }, std::move(done));
  } else if (command == "account_logout") {
    start([this](const base::CancelToken& stop) { return account_logout(account_, timing_, stop); },
          std::move(done));
  } else if (command == "account_devices") {
    start([this](const base::CancelToken& stop) { return account_devices(account_, timing_, stop); },
          std::move(done));
  } else {
    return false;
  }
  return true;
}

void AccountService::start(std::function<base::Result<nlohmann::json>(const base::CancelToken&)> work,
                           Done done) {
  auto job = std::make_shared<Job>();
  std::lock_guard lk(mu_);
  // Threads that have answered are joined here, so they do not pile up.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // Joining with the mutex held works only for finished jobs: the flag is set under the same
    // mutex, so a thread seen as finished has already let go of it.
    if ((*it)->finished) {
      (*it)->thread.stop_and_join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  // The Job owns the thread and the thread owns this function, so a shared pointer here would keep
  // the Job alive through itself.
  std::weak_ptr<Job> weak = job;
  job->thread = base::OwnedThread([this, weak, work = std::move(work), done = std::move(done)](
                                      const base::CancelToken& stop) {
    // The request and `done` both run without the mutex, so a callback may start another command.
    auto result = work(stop);
    if (result) {
      std::string out;
      json::Writer w(out);
      json::write_any(w, result.value());
      done(true, std::move(out));
    } else {
      done(false, json_text(result.error().message()));
    }
    std::lock_guard lk(mu_);
    if (auto j = weak.lock()) j->finished = true;
  });
  // The mutex has been held since before the thread was created, so even a very fast request
  // cannot mark its Job before it is in the list.
  jobs_.push_back(std::move(job));
}

}  // namespace pemvo::account
