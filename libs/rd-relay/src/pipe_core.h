// The relay pipe with its two directions given by the caller: the common
// part of the copying pipe and of the one between two plain TCP sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "rd_relay/pipe.h"

namespace pemvo::rd_relay::detail {

// One direction of the copying pipe: reads into a buffer of `buffer_bytes`,
// writes each chunk out completely, and at the end of input shuts the
// writer's send side down.
boost::asio::awaitable<base::Status> copy_one_way(PipeStream& reader, PipeStream& writer,
                                                  std::atomic<uint64_t>& counter, size_t buffer_bytes);

// Moves one way until its input ends (then shuts the write side of its
// output) or fails, counting the bytes it reads in `counter`.
using OneWay = std::function<boost::asio::awaitable<base::Status>(std::atomic<uint64_t>& counter)>;

// relay_pipe's running, ending and reporting, on a strand of its own.
boost::asio::awaitable<base::Result<PipeTotals>> relay_directions(OneWay first_to_second,
                                                                  OneWay second_to_first,
                                                                  PipeCounters* counters);

}  // namespace pemvo::rd_relay::detail
