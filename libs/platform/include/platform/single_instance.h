// One running instance per user session: a lock file (flock) and a 0700
// Unix socket in a private folder named by the application identifier, under
// $XDG_RUNTIME_DIR or else the user's cache folder. A later start hands its arguments to the running
// instance over the socket and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "platform/env.h"

namespace pemvo::platform {

class SingleInstance {
 public:
  // What a later start sends: its working folder and its whole argument list.
  struct Handover {
    std::string working_dir;
    std::vector<std::string> args;
  };

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Becomes the running instance, or, when another one holds the lock, hands
  // `mine` over to it (waiting at most `limit`) and returns nullptr; a
  // hand-over that fails or times out also returns nullptr.
  static base::Result<std::unique_ptr<SingleInstance>> claim(
      const Env& env, const std::string& app_id, const Handover& mine,
      std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Starts taking hand-overs; `on_handover` runs on the listening thread.
  void listen(std::function<void(Handover)> on_handover);

  const std::filesystem::path& folder() const { return folder_; }

 private:
  SingleInstance() = default;
  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  base::OwnedThread thread_;
};

}  // namespace pemvo::platform
