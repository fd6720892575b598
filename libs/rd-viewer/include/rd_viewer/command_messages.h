// The messages each page command becomes on the host.
#pragma once

#include <string_view>
#include <vector>

#include "rd_proto/rd.h"
#include "rd_viewer/command.h"

namespace pemvo::rd_viewer {

// The messages for one command other than `files`, in sending order, for a
// host that reported `peer_platform` at login. Empty: the command is
// refused (out of range or unknown), which nothing reports. `files`
// commands act on the session's transfer record and give nothing here.
std::vector<rd_proto::Message> command_messages(const Command& command,
                                                std::string_view peer_platform);

}  // namespace pemvo::rd_viewer
