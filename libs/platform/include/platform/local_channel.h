// A local stream channel between processes of one machine: a Unix stream
// socket in the abstract namespace (no file to leave behind, scoped to the
// network namespace). Only processes of the same user may talk: the client
// proceeds only when the listener runs under its own uid, and the server
// closes connections from other uids (see `peer_is_same_user`).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/abstract_socket.h"

namespace pemvo::platform {

// Starts listening on a socket bound early (a node reserves its name before
// it can serve). The descriptor is non-blocking and close-on-exec; the
// caller owns it.
base::Result<int> listen_local_channel(BoundAbstractSocket bound, int backlog = 128);
// Binds `name` (without the leading NUL) and listens; a name already bound
// gives the address-in-use error.
base::Result<int> listen_local_channel(std::string_view name, int backlog = 128);

struct LocalChannelConnect {
  enum class Kind { connected, busy, absent };
  Kind kind = Kind::absent;
  int fd = -1;  // owned by the caller when connected; non-blocking
};

// One connection attempt to `name`. `busy` when the listener's backlog is
// full (try again later); `absent` for every other failure, including a
// listener that runs under another uid (the connection is closed again).
LocalChannelConnect connect_local_channel(std::string_view name);

// Whether the process at the other end of the connected Unix socket `fd`
// runs under this process's uid.
bool peer_is_same_user(int fd);

}  // namespace pemvo::platform
