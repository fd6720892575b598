// Reads from a TCP socket that say whether anything is left behind them:
// bytes still queued, or the end of the stream. An event loop that waits
// for the socket's next edge once a read has drained it needs to know, since
// bytes or an end that came with the ones just read raise no edge of their
// own.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace pemvo::platform {

// Asks the system to tell, with each hinted read on `socket` (a connected
// TCP socket's native handle), what is left to read. False when it cannot;
// hinted reads on the socket then never report it drained.
bool enable_tcp_read_hint(int socket);

struct HintedRead {
  ssize_t count = 0;     // bytes read, 0 at the end of the stream, -1 on error
  int error = 0;         // the errno when count is -1 (EAGAIN: nothing to read yet)
  bool drained = false;  // nothing left: no byte queued and no end of the stream
};

// One read of up to `size` (> 0) bytes that does not block.
HintedRead read_tcp_hinted(int socket, void* data, size_t size);

}  // namespace pemvo::platform
