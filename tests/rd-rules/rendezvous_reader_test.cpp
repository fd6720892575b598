/*
 * Runs read_rendezvous as a coroutine over a connected pair of local sockets and checks which
 * message it returns, if any. The far end's bytes are written before the event loop starts, so a
 * run depends only on those bytes, on whether that end is closed, and on the deadline. Frames
 * without a usable message must be skipped, and a stream that offers nothing else must end with an
 * empty result.
 */
#include "rd_rules/rendezvous_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

namespace pemvo::rd_rules {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::vector<uint8_t> frame_of(const std::vector<uint8_t>& payload) {
  auto f = rd_core::encode_frame(payload);
  EXPECT_TRUE(f.ok());
  return std::move(*f);
}

// Runs the reader against `peer_bytes` written by the other end; closes the
// other end afterwards when `close_after`.
std::optional<rd_proto::RendezvousMessage> run_reader(const std::vector<uint8_t>& peer_bytes,
                                                      bool close_after,
                                                      std::chrono::milliseconds deadline) {
  asio::io_context ctx;
  Socket a(ctx), b(ctx);
  asio::local::connect_pair(a, b);
  // This write blocks with no reader running yet, so the bytes have to fit into the socket buffer.
  asio::write(b, asio::buffer(peer_bytes));
  // Bytes already written stay readable after the close, so the reader sees the frames first and
  // then end of stream.
  if (close_after) b.close();
  std::optional<rd_proto::RendezvousMessage> got;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> rd_core::Awaitable<void> {
        rd_core::FrameReader reader(a);
        got = co_await read_rendezvous(reader, deadline);
        done = true;
      },
      [](std::exception_ptr e) {
        // Rethrown out of ctx.run(), so an exception in the reader fails the test instead of being
        // lost.
        if (e) std::rethrow_exception(e);
      });
  ctx.run();
  EXPECT_TRUE(done);
  return got;
}

TEST(RendezvousReader, SkipsUndecodableEmptyAndKeyExchange) {
  rd_proto::RendezvousMessage kx;
  kx.set_key_exchange(rd_proto::KeyExchange{});
  rd_proto::RendezvousMessage answer;
  rd_proto::PunchHoleResponse r;
  r.relay_server = "relay.example";
  answer.set_punch_hole_response(r);

  std::vector<uint8_t> bytes;
  // The usable answer comes last, so the reader has to pass over three different frames within one
  // call.
  for (const auto& payload : {std::vector<uint8_t>{0x07}, std::vector<uint8_t>{},
                              rd_proto::encode_message(kx), rd_proto::encode_message(answer)}) {
    auto f = frame_of(payload);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  auto got = run_reader(bytes, false, std::chrono::seconds(5));
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_punch_hole_response());
  EXPECT_EQ(got->punch_hole_response()->relay_server, "relay.example");
}

TEST(RendezvousReader, EndOfStreamAndDeadlineGiveNothing) {
  rd_proto::RendezvousMessage kx;
  kx.set_key_exchange(rd_proto::KeyExchange{});
  auto only_kx = frame_of(rd_proto::encode_message(kx));
  EXPECT_FALSE(run_reader(only_kx, true, std::chrono::seconds(5)));

  auto start = std::chrono::steady_clock::now();
  // The far end stays open, so only the deadline can end the wait.
  EXPECT_FALSE(run_reader(only_kx, false, std::chrono::milliseconds(100)));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the skipped frame did not end the read early; the upper one is
  // loose to allow for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace pemvo::rd_rules
