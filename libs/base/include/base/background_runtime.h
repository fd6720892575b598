// An io_context run by owned threads in the background, for a program whose
// own thread runs something else (a window system's main loop).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace pemvo::base {

// Runs its io_context on `threads` threads from construction until stop().
// Work still queued at stop() is left undone.
class BackgroundRuntime {
 public:
  explicit BackgroundRuntime(unsigned threads);
  ~BackgroundRuntime();
  BackgroundRuntime(const BackgroundRuntime&) = delete;
  BackgroundRuntime& operator=(const BackgroundRuntime&) = delete;

  boost::asio::any_io_executor executor();
  // Stops the io_context and joins its threads; safe to call more than once.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pemvo::base
