// `vpn file cp` and `vpn file get`: the file drop's commands, which reach
// the running node through its local channel.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "cli/cli.h"
#include "filedrop/receiver.h"
#include "vpn_node/ipc.h"

namespace pemvo::agent {

struct VpnFileTiming {
  filedrop::FiledropTiming filedrop;
  vpn_node::IpcClientTiming channel;
};

// Sends every file of `args` (all values but the last) to the peer the last
// value names; results on `out`, the progress line on `err`.
boost::asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string> args, Path key_file, std::ostream& out,
                                                 std::ostream& err, VpnFileTiming timing);
// Moves every finished file of the node's receive folder into `dir`.
boost::asio::awaitable<base::Status> vpn_file_get(Path dir, Path key_file, std::ostream& out, VpnFileTiming timing);

// The same with the real timings.
boost::asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string> args, Path key_file, std::ostream& out,
                                                 std::ostream& err);
boost::asio::awaitable<base::Status> vpn_file_get(Path dir, Path key_file, std::ostream& out);

}  // namespace pemvo::agent
