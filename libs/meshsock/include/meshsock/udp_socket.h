// The node's UDP socket on Asio, and the task that reads it.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/cancel.h"
#include "base/clock.h"
#include "meshsock/meshsock.h"

namespace pemvo::meshsock {

// Binds a UDP socket at `local` (port 0: any free port), non-blocking sends.
// `executor` is the strand (or single-threaded context) that will run the
// intake loop: a cancelled receive is ended there.
base::Result<std::shared_ptr<DatagramSocket>> udp_socket_bind(boost::asio::any_io_executor executor,
                                                              const SocketAddress& local);

inline constexpr std::size_t kUdpReceiveBuffer = 65536;

// Reads the MeshSock's socket until `token` is cancelled, handing each
// datagram to handle_udp_datagram with the clock's reading. Receive errors
// are dropped. Run it on the socket's executor.
base::Task<void> udp_recv_loop(std::shared_ptr<MeshSock> ms, base::CancelToken token,
                               const base::Clock& clock = base::SystemClock::instance());

}  // namespace pemvo::meshsock
