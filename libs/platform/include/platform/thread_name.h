#pragma once

namespace pemvo::platform {

// Names the calling thread as debuggers and process listings show it
// (at most 15 bytes are kept).
void set_current_thread_name(const char* name);

}  // namespace pemvo::platform
