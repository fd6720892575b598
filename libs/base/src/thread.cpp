/*
 * Runs a callable on a thread of its own, which is cancelled and joined before the owner is
 * destroyed or takes over another thread.
 */
#include "base/thread.h"

#include <utility>

namespace pemvo::base {

OwnedThread::OwnedThread(std::function<void(const CancelToken& stop)> body, const CancelToken& parent)
    : token_(parent.child()) {
  thread_ = std::thread([body = std::move(body), token = token_] { body(token); });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a std::thread that is still joinable would terminate the process.
    stop_and_join();
    token_ = std::move(other.token_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { stop_and_join(); }

void OwnedThread::stop_and_join() {
  if (!thread_.joinable()) return;
  token_.cancel();
  thread_.join();
}

}  // namespace pemvo::base
