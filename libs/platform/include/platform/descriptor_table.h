// The process's table of open descriptors (sockets, pipes, files).
#pragma once

namespace pemvo::platform {

// Grows the table to hold at least `count` descriptors (no more than the
// process may open). The system grows it by doubling as descriptors are
// opened, and in a process with several threads each growth stalls every
// thread until the system's in-flight readers of the old table are done
// (milliseconds): done once at start, before a program opens connections
// by the hundred, no growth is left to do while it serves them. Best
// effort: a table that cannot grow is left as it is.
void reserve_descriptor_table(int count);

}  // namespace pemvo::platform
