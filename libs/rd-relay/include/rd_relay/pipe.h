// The relay byte pipe: joins two established byte streams, copying each
// one's input to the other, until both directions have ended or one fails.
//
// Each direction owns one buffer (64 KiB unless the caller picks another
// size), reads into the whole of it and writes a chunk out completely before
// reading again, so at most one buffer per direction is inside the pipe. An end of input is passed on as a shutdown
// of the other stream's write side, and the opposite direction keeps
// flowing (half-closed relaying). There is no idle limit: a silent pipe
// stays open until a side ends or fails. The pipe does not log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace pemvo::rd_relay {

// A bidirectional byte stream as the pipe sees it. Implementations must let
// one read and one write be outstanding at the same time, and must honour
// Asio per-operation cancellation (the pipe cancels the other direction when
// one fails).
class PipeStream {
 public:
  virtual ~PipeStream() = default;
  // Bytes read (>= 1), 0 at the end of input, or the error.
  virtual boost::asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Bytes accepted (0 is reported by the pipe as a write-zero error).
  virtual boost::asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) = 0;
  // Ends the write side (for TCP a send shutdown). An error whose code is
  // std::errc::not_connected is treated by the pipe as success.
  virtual boost::asio::awaitable<base::Status> shutdown_write() = 0;
};

inline constexpr size_t kPipeBufferBytes = 65536;

// Bytes read from each stream, counted as soon as they are read (before
// they are written on).
struct PipeCounters {
  std::atomic<uint64_t> from_first{0};
  std::atomic<uint64_t> from_second{0};
};

struct PipeTotals {
  uint64_t from_first = 0;
  uint64_t from_second = 0;
  bool operator==(const PipeTotals&) const = default;
};

// Runs until both directions have finished (success, with the byte counts)
// or one fails (the first error met; the other direction is cancelled where
// it stands and its unwritten bytes are dropped). Both directions run in the
// calling coroutine's executor, interleaved, never in parallel: run it on a
// strand (or a single-threaded context) when the streams are shared with
// other work. `counters`, when given, is updated while the pipe runs.
boost::asio::awaitable<base::Result<PipeTotals>> relay_pipe(PipeStream& first, PipeStream& second,
                                                            PipeCounters* counters = nullptr,
                                                            size_t buffer_bytes = kPipeBufferBytes);

}  // namespace pemvo::rd_relay
