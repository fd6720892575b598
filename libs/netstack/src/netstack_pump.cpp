/*
 * Copies bytes both ways between a local TCP socket and a stack stream until both directions have
 * ended. Each direction is a coroutine owning its end of a channel, and it pokes the stack task
 * after each chunk it passes on or takes, because that task looks at the channels only during its
 * cycles.
 */
#include "netstack/pump.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "rd_relay/tcp.h"

namespace pemvo::netstack {
namespace {

constexpr std::size_t kPumpBuffer = 32768;

base::Task<std::uint64_t> local_to_stack(rd_relay::TcpPipeStream& local, std::optional<base::Sender<StreamChunk>> tx,
                                         StackPoke poke) {
  std::vector<std::uint8_t> buf(kPumpBuffer);
  std::uint64_t count = 0;
  while (tx) {
    auto read = co_await local.read_some(buf);
    // An error and end of file (0 bytes) both end this direction alone.
    if (!read || *read == 0) break;
    count += *read;
    StreamChunk chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*read));
    auto send = tx->send(std::move(chunk));
    if (!co_await std::move(send)) break;
    poke->notify_one();
  }
  // The stack closes the connection's sending side after what is queued.
  tx.reset();
  // Poked after the reset, so the cycle it wakes finds the channel closed and can close the
  // sending side without waiting for its timer.
  poke->notify_one();
  co_return count;
}

base::Task<std::uint64_t> stack_to_local(rd_relay::TcpPipeStream& local, std::optional<base::Receiver<StreamChunk>> rx,
                                         StackPoke poke) {
  std::uint64_t count = 0;
  while (rx) {
    auto got = co_await rx->receive();
    if (!got) break;
    poke->notify_one();
    count += got->size();
    std::span<const std::uint8_t> rest(*got);
    bool failed = false;
    while (!rest.empty()) {
      auto wrote = co_await local.write_some(rest);
      if (!wrote || *wrote == 0) {
        failed = true;
        break;
      }
      // A write may be partial: 3000 of 5000 bytes written leaves 2000 for the next pass.
      rest = rest.subspan(*wrote);
    }
    if (failed) break;
  }
  (void)co_await local.shutdown_write();
  rx.reset();
  co_return count;
}

}  // namespace

base::Task<PumpCounts> netstack_pump_both(boost::asio::ip::tcp::socket local, NetstackStream stream) {
  using namespace boost::asio::experimental::awaitable_operators;
  rd_relay::TcpPipeStream pipe(local);
  auto up = local_to_stack(pipe, std::move(stream.write_tx), stream.poke);
  auto down = stack_to_local(pipe, std::move(stream.read_rx), stream.poke);
  // Waits for both, so a half-closed connection keeps carrying data the other way.
  auto [sent, received] = co_await (std::move(up) && std::move(down));
  co_return PumpCounts{sent, received};
}

base::Task<void> netstack_pump_both_task(boost::asio::ip::tcp::socket local, NetstackStream stream) {
  (void)co_await netstack_pump_both(std::move(local), std::move(stream));
}

}  // namespace pemvo::netstack
