#include "rd_relay/pipe.h"

#include "pipe_core.h"

#include <exception>
#include <memory>
#include <system_error>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/strand.h"

namespace pemvo::rd_relay {

namespace asio = boost::asio;
using base::Error;
using base::Result;
using base::Status;

// Read into the whole buffer, write the chunk out completely, repeat.
asio::awaitable<Status> detail::copy_one_way(PipeStream& reader, PipeStream& writer,
                                             std::atomic<uint64_t>& counter, size_t buffer_bytes) {
  std::vector<uint8_t> buffer(buffer_bytes);
  for (;;) {
    Result<size_t> n = co_await reader.read_some(buffer);
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) break;
    // Counted when read: bytes lost to a later write failure still count.
    counter.fetch_add(*n, std::memory_order_relaxed);
    size_t pos = 0;
    while (pos < *n) {
      Result<size_t> m = co_await writer.write_some(std::span<const uint8_t>(buffer).subspan(pos, *n - pos));
      if (!m.ok()) co_return std::move(m).error();
      if (*m == 0) {
        co_return Error("write zero", std::make_error_code(std::errc::io_error));
      }
      pos += *m;
    }
  }
  Status s = co_await writer.shutdown_write();
  // The peer is already gone: nothing is left to tell it.
  if (!s.ok() && s.error().code() != std::errc::not_connected) co_return s;
  co_return Status{};
}

namespace {

asio::awaitable<Result<PipeTotals>> pipe_on_strand(detail::OneWay forth, detail::OneWay back, PipeCounters& c) {
  auto ex = co_await asio::this_coro::executor;
  // The first failure cancels the other direction; a direction that
  // finishes cleanly leaves the other one running (half-close).
  auto cond = [](std::exception_ptr ep, const Status& s) {
    return (ep || !s.ok()) ? asio::cancellation_type::all : asio::cancellation_type::none;
  };
  auto [order, ep1, s1, ep2, s2] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, forth(c.from_first), asio::deferred),
          asio::co_spawn(ex, back(c.from_second), asio::deferred))
          .async_wait(
              [cond](auto&&... args) { return cond(std::forward<decltype(args)>(args)...); },
              asio::use_awaitable);
  (void)order;
  // Report the error of the direction that failed first.
  for (size_t idx : order) {
    std::exception_ptr& ep = idx == 0 ? ep1 : ep2;
    Status& s = idx == 0 ? s1 : s2;
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::system_error& e) {
        co_return Error(e.what(), e.code());
      } catch (const std::exception& e) {
        co_return Error(e.what());
      }
    }
    if (!s.ok()) co_return std::move(s).error();
  }
  co_return PipeTotals{c.from_first.load(), c.from_second.load()};
}

}  // namespace

asio::awaitable<Result<PipeTotals>> detail::relay_directions(OneWay first_to_second, OneWay second_to_first,
                                                             PipeCounters* counters) {
  PipeCounters local;
  PipeCounters& c = counters ? *counters : local;
  // Both directions and the group that joins them run on one strand of
  // their own, whatever executor the caller is on (a thread pool included).
  co_return co_await base::on_own_strand(pipe_on_strand(std::move(first_to_second), std::move(second_to_first), c));
}

asio::awaitable<Result<PipeTotals>> relay_pipe(PipeStream& first, PipeStream& second,
                                               PipeCounters* counters, size_t buffer_bytes) {
  const size_t bytes = buffer_bytes == 0 ? kPipeBufferBytes : buffer_bytes;
  detail::OneWay forth = [&first, &second, bytes](std::atomic<uint64_t>& counter) {
    return detail::copy_one_way(first, second, counter, bytes);
  };
  detail::OneWay back = [&first, &second, bytes](std::atomic<uint64_t>& counter) {
    return detail::copy_one_way(second, first, counter, bytes);
  };
  co_return co_await detail::relay_directions(std::move(forth), std::move(back), counters);
}

}  // namespace pemvo::rd_relay
