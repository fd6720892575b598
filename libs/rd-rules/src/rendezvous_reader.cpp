#include "rd_rules/rendezvous_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rd_rules/messages.h"

namespace pemvo::rd_rules {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

rd_core::Awaitable<std::optional<rd_proto::RendezvousMessage>> read_rendezvous(
    rd_core::FrameReader& reader, std::chrono::steady_clock::duration deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  timer.expires_after(deadline);  // one deadline for every frame read below
  for (;;) {
    auto result = co_await (reader.next_frame() ||
                            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) co_return std::nullopt;  // deadline passed
    rd_core::FrameRead& frame = std::get<0>(result);
    if (!frame.ok() || !frame->has_value()) co_return std::nullopt;  // error or end
    if (auto m = accept_rendezvous_frame(**frame)) co_return std::move(*m);
  }
}

}  // namespace pemvo::rd_rules
