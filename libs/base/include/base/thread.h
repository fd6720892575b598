// One owner per operating-system thread: the thread gets a CancelToken, and
// destroying the owner cancels that token and joins the thread, so no thread
// outlives the object that started it. Threads hand data to tasks through
// base::thread_bridge (base/async.h).
#pragma once

#include <functional>
#include <thread>

#include "base/cancel.h"

namespace pemvo::base {

class OwnedThread {
 public:
  // Owns nothing.
  OwnedThread() = default;
  // Starts `body` on a new thread. Its token is cancelled by stop(), by the
  // owner's destruction and, when given, with `parent`. Throws
  // std::system_error when no thread can be made.
  explicit OwnedThread(std::function<void(const CancelToken& stop)> body,
                       const CancelToken& parent = CancelToken());
  OwnedThread(OwnedThread&& other) noexcept = default;
  // Stops and joins the thread owned so far first.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread();

  // Asks the thread to end; does not wait.
  void stop() const {
    if (running()) token_.cancel();
  }
  // Cancels the token and waits for the thread to end. Safe to call more
  // than once; must not be called from the owned thread itself.
  void stop_and_join();
  bool running() const { return thread_.joinable(); }
  const CancelToken& token() const { return token_; }

 private:
  CancelToken token_;
  std::thread thread_;
};

}  // namespace pemvo::base
