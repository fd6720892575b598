// The relay writer waiting on two busy queues at once: a receive that loses
// the race must leave its item for the next round.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.h"
#include "meshsock/derp_tasks.h"

namespace pemvo::meshsock {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

// Takes every write, giving the other tasks a turn at each one.
class YieldingSink final : public derp::ByteStream {
 public:
  derp::Awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t>) override { co_return std::size_t{0}; }
  derp::Awaitable<base::Result<std::size_t>> write_some(std::span<const std::uint8_t> buf) override {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    written.insert(written.end(), buf.begin(), buf.end());
    co_return buf.size();
  }
  void close() override {}
  Bytes written;
};

TEST(DerpWriter, BothQueuesBusyLoseNothing) {
  constexpr int kItems = 3000;
  base::Runtime rt;
  auto sink = std::make_shared<YieldingSink>();
  auto relay_queue = base::channel<RelayItem>(kRelayQueueCapacity);
  auto pong_queue = base::channel<PingPayload>(kPongQueueCapacity);
  auto& relay_tx = relay_queue.first;
  auto& pong_tx = pong_queue.first;

  // The senders stay with the test until both queues are drained: the
  // writer ends as soon as either queue closes.
  auto relays = [](base::Sender<RelayItem>& tx) -> base::Task<void> {
    for (int i = 0; i < kItems; ++i) {
      RelayItem item;
      item.node_key[0] = 0xAA;
      item.datagram = {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      co_await tx.send(std::move(item));
    }
  };
  auto pongs = [](base::Sender<PingPayload>& tx) -> base::Task<void> {
    for (int i = 0; i < kItems; ++i) {
      PingPayload p{};
      p[6] = static_cast<std::uint8_t>(i >> 8);
      p[7] = static_cast<std::uint8_t>(i);
      co_await tx.send(p);
    }
  };
  auto feed = [&]() -> base::Task<void> {
    co_await (relays(relay_tx) && pongs(pong_tx));
    while (relay_tx.size() + pong_tx.size() > 0) co_await base::sleep_for(std::chrono::milliseconds(1));
    base::Sender<RelayItem> gone = std::move(relay_tx);
  };
  rt.block_on([&]() -> base::Task<void> {
    co_await (derp_writer_task(sink, std::move(relay_queue.second), std::move(pong_queue.second)) && feed());
  }());

  // Walk the frames: every item once, each queue in its own order.
  int next_packet = 0, next_pong = 0;
  std::size_t first_pong_at = 0;
  const Bytes& w = sink->written;
  std::size_t at = 0;
  while (at + 5 <= w.size()) {
    const std::uint8_t type = w[at];
    const std::size_t n = std::size_t{w[at + 3]} << 8 | w[at + 4];
    const auto payload = std::span(w).subspan(at + 5, n);
    const int seq = payload[n - 2] << 8 | payload[n - 1];
    if (type == derp::kSendPacket) {
      ASSERT_EQ(n, 34u);
      EXPECT_EQ(seq, next_packet++);
    } else {
      ASSERT_EQ(type, derp::kPong);
      ASSERT_EQ(n, 8u);
      if (next_pong == 0) first_pong_at = at;
      EXPECT_EQ(seq, next_pong++);
    }
    at += 5 + n;
  }
  EXPECT_EQ(at, w.size());
  EXPECT_EQ(next_packet, kItems);
  EXPECT_EQ(next_pong, kItems);
  // Pongs were not held back until the relay queue ran dry.
  EXPECT_GT(first_pong_at, 0u);
  EXPECT_LT(first_pong_at, w.size() / 4);
}

}  // namespace
}  // namespace pemvo::meshsock
