// The stop event between the remote-desktop service and one worker: a FIFO
// in a folder only the system account may enter. The service holds the FIFO
// open for reading and writing, so that setting it never blocks and a byte
// written before the worker opens it stays there; the worker waits for that
// byte on a thread of its own. The worker does not outlive the service
// anyway: see platform/session_worker.h.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/random.h"
#include "base/result.h"
#include "base/thread.h"

namespace pemvo::platform {

inline constexpr std::string_view kStopEventPrefix = "pemvo-rd-stop-";

// "pemvo-rd-stop-" and 1 to 16 lower-case hex digits without a leading zero.
bool stop_event_name_valid(std::string_view name);

class StopEvent {
 public:
  // Makes `run_dir` (0700, owner root) when needed and a new event in it
  // named after a fresh random number.
  static base::Result<std::unique_ptr<StopEvent>> create(const std::filesystem::path& run_dir,
                                                         base::Random& random);
  ~StopEvent();  // closes and removes the FIFO
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  const std::string& name() const { return name_; }
  // Sets the event; never blocks.
  void set();

 private:
  StopEvent(std::filesystem::path path, std::string name, int fd)
      : path_(std::move(path)), name_(std::move(name)), fd_(fd) {}
  std::filesystem::path path_;
  std::string name_;
  int fd_;
};

// The worker's side: opens the event `name` in `run_dir` and cancels `token`
// once the event is set. Errors: a name of another
// form, or no FIFO of that name.
class StopEventWatch {
 public:
  static base::Result<std::unique_ptr<StopEventWatch>> open(const std::filesystem::path& run_dir,
                                                            std::string_view name, base::CancelToken token);
  ~StopEventWatch();  // stops and joins the waiting thread

 private:
  StopEventWatch() = default;
  int fd_ = -1;
  int wake_fd_ = -1;
  base::OwnedThread thread_;
};

}  // namespace pemvo::platform
