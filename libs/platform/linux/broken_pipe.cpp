#include "platform/broken_pipe.h"

#include <signal.h>

namespace pemvo::platform {

namespace {
void on_broken_pipe(int) {}
}  // namespace

// A handler that does nothing rather than SIG_IGN: the write still fails with EPIPE, and programs
// we start get the default disposition back on exec (an ignored signal would be inherited).
void ignore_broken_pipe() {
  struct sigaction sa {};
  sa.sa_handler = on_broken_pipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace pemvo::platform
