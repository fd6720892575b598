/*
 * Runs posted jobs one at a time, in order, on a thread that post() starts on demand. When the
 * queue is full, post() waits until the worker takes a job out and signals room. The mutex guards
 * the queue, the stop flag and the running count, and is released while a job runs.
 */
#include "base/job_thread.h"

namespace pemvo::base {

JobThread::JobThread(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

JobThread::~JobThread() {
  std::deque<Job> dropped;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  thread_.stop_and_join();
  // Unrun jobs go after the thread, so that their captures (a waiting
  // caller's sender) end last.
  dropped.clear();
}

Task<void> JobThread::post(Job job) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (jobs_.size() < capacity_) {
        jobs_.push_back(std::move(job));
        if (!thread_.running()) thread_ = OwnedThread([this](const CancelToken& stop) { run(stop); });
        ready_.notify_one();
        co_return;
      }
    }
    co_await room_.wait();
  }
}

std::size_t JobThread::pending() const {
  std::lock_guard lk(mu_);
  return jobs_.size() + running_;
}

void JobThread::run(const CancelToken& stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    ready_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    lk.unlock();
    room_.notify_one();
    job(stop);
    // Destroys the job's captures before the mutex is taken again.
    job = nullptr;
    lk.lock();
    --running_;
  }
}

}  // namespace pemvo::base
