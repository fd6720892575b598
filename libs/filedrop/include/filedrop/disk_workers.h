// Threads that run the file drop's blocking file work (opening, writing,
// syncing, hashing, moving) so that no connection's strand ever waits on
// the disk. Destroying the workers runs the jobs already queued, then joins
// their threads.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "base/thread.h"

namespace pemvo::filedrop {

class DiskWorkers {
 public:
  explicit DiskWorkers(unsigned threads = 2);
  ~DiskWorkers();
  DiskWorkers(const DiskWorkers&) = delete;
  DiskWorkers& operator=(const DiskWorkers&) = delete;

  // Runs `work` on a worker thread and gives its result, which must be a
  // base::Result (an error when the workers stop before running it).
  template <typename F>
  base::Task<std::invoke_result_t<F>> run(F work) {
    using R = std::invoke_result_t<F>;
    auto [done_tx, done_rx] = base::oneshot<R>();
    auto tx = std::make_shared<base::OneshotSender<R>>(std::move(done_tx));
    auto body = std::make_shared<F>(std::move(work));
    std::function<void()> job = [tx, body] { tx->send((*body)()); };
    const bool queued = co_await jobs_.send(std::move(job));
    if (!queued) co_return R(stopped_error());
    auto got = co_await done_rx.receive();
    if (!got) co_return R(stopped_error());
    co_return std::move(*got);
  }

 private:
  static base::Error stopped_error();
  base::Sender<std::function<void()>> jobs_;
  std::vector<base::OwnedThread> threads_;
};

}  // namespace pemvo::filedrop
