#pragma once

namespace pemvo::platform {

// Writes to a peer that has gone away (an X server that exited, a closed pipe) must come back as
// errors the caller handles, not end the whole process. Some libraries we use (xcb) write with
// plain writev, so the process catches the broken-pipe signal and lets the write fail instead.
// Programs started afterwards still get the default behaviour. Safe to call repeatedly.
void ignore_broken_pipe();

}  // namespace pemvo::platform
