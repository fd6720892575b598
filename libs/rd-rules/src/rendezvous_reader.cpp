/*
 * Hands each payload to accept_rendezvous_frame and returns the first message it lets through,
 * going back to the reader after every refusal.
 */
#include "rd_rules/rendezvous_reader.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "base/clock.h"
#include "rd_rules/messages.h"

namespace pemvo::rd_rules {

namespace asio = boost::asio;

rd_core::Awaitable<std::optional<rd_proto::RendezvousMessage>> read_rendezvous(
    rd_core::FrameReader& reader, std::chrono::steady_clock::duration deadline) {
  const auto end = base::SystemClock::instance().steady_now() + deadline;  // one for every frame read below
  for (;;) {
    auto result = co_await base::with_deadline(end, reader.next_frame());
    if (!result) co_return std::nullopt;  // deadline passed
    rd_core::FrameRead& frame = *result;
    // The failed read is tested first, since only a successful one holds the optional that marks
    // end of stream.
    if (!frame.ok() || !frame->has_value()) co_return std::nullopt;  // error or end
    if (auto m = accept_rendezvous_frame(**frame)) co_return std::move(*m);
  }
}

}  // namespace pemvo::rd_rules
