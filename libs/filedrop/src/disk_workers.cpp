#include "filedrop/disk_workers.h"

#include <chrono>

namespace pemvo::filedrop {

DiskWorkers::DiskWorkers(unsigned threads) {
  auto channel = base::channel<std::function<void()>>(64);
  jobs_ = std::move(channel.first);
  base::Receiver<std::function<void()>> rx = std::move(channel.second);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([rx](const base::CancelToken&) mutable {
      // The queue closes when the owner drops its sender: that ends the loop.
      while (auto job = rx.receive_for(std::chrono::steady_clock::duration::max())) (*job)();
    });
  }
}

DiskWorkers::~DiskWorkers() {
  jobs_ = {};
  threads_.clear();
}

base::Error DiskWorkers::stopped_error() { return base::Error("檔案工作執行緒已停止"); }

}  // namespace pemvo::filedrop
