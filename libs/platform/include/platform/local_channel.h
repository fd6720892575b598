// A local stream channel between processes of one machine: a Unix stream
// socket file in a folder that only its account can write, so no other
// account can take the name first. Only processes of the same user may
// talk: the client proceeds only when the folder is private and the
// listener runs under its own uid, and the server closes connections from
// other uids (see `peer_is_same_user`).
#pragma once

#include <filesystem>

#include "base/result.h"

namespace pemvo::platform {

// Whether this process runs as the system account (root).
bool runs_as_system_account();

// Makes `folder` with mode 0700 (and its missing parents) when it is missing;
// an existing one must be a real folder (not a link), owned by this
// process's account and closed to group and others. Errors name the folder.
base::Status prepare_private_folder(const std::filesystem::path& folder);

// One channel's socket file, claimed for this process: a lock file beside
// it ("<socket>.lock", held while the claim lives) keeps a second claim of
// the same path out, a socket left by a process that was killed is
// replaced, and the socket is bound but not yet listening, so clients are
// refused until `listen`. Dropping the claim removes the socket and the
// lock file.
class LocalChannelClaim {
 public:
  // Prepares the socket's folder (prepare_private_folder), then claims the
  // path. A path another live claim holds gives the address-in-use error.
  static base::Result<LocalChannelClaim> claim(const std::filesystem::path& socket_path);

  LocalChannelClaim(LocalChannelClaim&& other) noexcept;
  LocalChannelClaim& operator=(LocalChannelClaim&& other) noexcept;
  LocalChannelClaim(const LocalChannelClaim&) = delete;
  LocalChannelClaim& operator=(const LocalChannelClaim&) = delete;
  ~LocalChannelClaim();

  // Starts listening; the result is a second descriptor of the socket
  // (non-blocking, close-on-exec) that the caller owns. The claim must
  // outlive the serving.
  base::Result<int> listen(int backlog = 128);
  const std::filesystem::path& path() const { return path_; }

 private:
  LocalChannelClaim(std::filesystem::path path, int socket_fd, int lock_fd)
      : path_(std::move(path)), socket_fd_(socket_fd), lock_fd_(lock_fd) {}
  void release();
  std::filesystem::path path_;
  int socket_fd_ = -1;
  int lock_fd_ = -1;
};

struct LocalChannelConnect {
  enum class Kind { connected, busy, absent };
  Kind kind = Kind::absent;
  int fd = -1;  // owned by the caller when connected; non-blocking
};

// One connection attempt to the socket at `socket_path`. `busy` when the
// listener's backlog is full (try again later); `absent` for every other
// failure, including a folder that is not private to this account and a
// listener that runs under another uid (the connection is closed again).
LocalChannelConnect connect_local_channel(const std::filesystem::path& socket_path);

// Whether the process at the other end of the connected Unix socket `fd`
// runs under this process's uid.
bool peer_is_same_user(int fd);

}  // namespace pemvo::platform
