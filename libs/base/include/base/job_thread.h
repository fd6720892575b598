// One operating-system thread that runs a task's blocking work (disk walks,
// round trips to a display server, joins) one job after another, so that the
// task's strand never waits on it.
//
//   base::JobThread jobs;
//   co_await jobs.post([&](const base::CancelToken&) { injector.key(k); });
//   auto listing = co_await jobs.call([&](const base::CancelToken&) { return walk(dir); });
//
// Jobs run in the order they were queued. The thread starts with the first
// job. Destroying the owner cancels the token handed to the jobs (a long job
// checks it), drops the jobs not yet started and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/async.h"
#include "base/thread.h"

namespace pemvo::base {

class JobThread {
 public:
  using Job = std::function<void(const CancelToken& stop)>;

  // At most `capacity` jobs wait at a time; post() waits for room beyond it.
  explicit JobThread(std::size_t capacity = 64);
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Queues `job` behind the others, waiting while the queue is full.
  // Throws std::system_error when no thread can be made.
  Task<void> post(Job job);

  // Runs `fn` after the jobs queued before it and returns its result; an
  // exception it throws is rethrown here. Throws system_error
  // (operation_aborted) when the job was dropped unrun.
  template <typename F>
  Task<std::invoke_result_t<F&, const CancelToken&>> call(F fn) {
    using R = std::invoke_result_t<F&, const CancelToken&>;
    struct Outcome {
      std::optional<detail::Value<R>> value;
      std::exception_ptr error;
    };
    auto [tx, rx] = oneshot<Outcome>();
    auto sender = std::make_shared<OneshotSender<Outcome>>(std::move(tx));
    auto body = std::make_shared<F>(std::move(fn));
    Job job = [sender, body](const CancelToken& stop) {
      Outcome out;
      try {
        if constexpr (std::is_void_v<R>) {
          (*body)(stop);
          out.value.emplace();
        } else {
          out.value.emplace((*body)(stop));
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      sender->send(std::move(out));
    };
    co_await post(std::move(job));
    auto got = co_await rx.receive();
    if (!got) throw std::system_error(std::make_error_code(std::errc::operation_canceled), "job dropped unrun");
    if (got->error) std::rethrow_exception(got->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*got->value);
  }

  // Jobs queued or running now.
  std::size_t pending() const;

 private:
  void run(const CancelToken& stop);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  Notify room_;
  OwnedThread thread_;
};

}  // namespace pemvo::base
