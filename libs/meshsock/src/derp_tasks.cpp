/*
 * Carries frames between a relay connection's byte stream and in-process queues with two
 * independent coroutines. The writer draws packets and ping payloads from two receivers through
 * next_item and writes one frame for each. The reader goes the other way, sorting incoming frames
 * into relay items and ping payloads for two senders. Either one finishes by returning when its
 * stream fails or a queue it depends on has closed, and neither reconnects.
 */
#include "meshsock/derp_tasks.h"

#include <algorithm>

#include "base/log.h"

namespace pemvo::meshsock {

namespace {

// One item from either queue; nullopt once one of them has closed. The queue
// asked first alternates, so that a busy relay queue does not keep the
// server's pings waiting: a receive that is ready at once wins the select.
struct Next {
  std::optional<RelayItem> packet;
  std::optional<PingPayload> pong;
};

base::Task<std::optional<Next>> next_item(base::Receiver<RelayItem>& relay, base::Receiver<PingPayload>& pongs,
                                          bool pongs_first) {
  Next n;
  if (pongs_first) {
    auto r = co_await base::select(pongs.receive(), relay.receive());
    if (r.index() == 0) {
      // An empty item means this queue has closed. That ends the writer even if the other queue
      // still holds items.
      if (!std::get<0>(r)) co_return std::nullopt;
      n.pong = std::move(*std::get<0>(r));
    } else {
      if (!std::get<1>(r)) co_return std::nullopt;
      n.packet = std::move(*std::get<1>(r));
    }
  } else {
    auto r = co_await base::select(relay.receive(), pongs.receive());
    if (r.index() == 0) {
      if (!std::get<0>(r)) co_return std::nullopt;
      n.packet = std::move(*std::get<0>(r));
    } else {
      if (!std::get<1>(r)) co_return std::nullopt;
      n.pong = std::move(*std::get<1>(r));
    }
  }
  co_return n;
}

}  // namespace

base::Task<void> derp_writer_task(std::shared_ptr<derp::ByteStream> out, base::Receiver<RelayItem> relay,
                                  base::Receiver<PingPayload> pongs) {
  std::vector<std::uint8_t> payload;
  bool pongs_first = false;
  for (;;) {
    auto next = co_await next_item(relay, pongs, pongs_first);
    pongs_first = !pongs_first;
    if (!next) co_return;
    base::Status written;
    if (next->packet) {
      // The payload is the node key followed by the datagram, so a 100-byte datagram behind a
      // 32-byte key gives 132 bytes. The vector lives outside the loop so that its storage is
      // reused.
      payload.assign(next->packet->node_key.begin(), next->packet->node_key.end());
      payload.insert(payload.end(), next->packet->datagram.begin(), next->packet->datagram.end());
      written = co_await derp::derp_write_frame(*out, derp::kSendPacket, payload);
    } else {
      written = co_await derp::derp_write_frame(*out, derp::kPong, *next->pong);
    }
    if (!written.ok()) {
      PEMVO_DEBUG("pemvo_wg::derp", "DERP 寫入失敗", {"error", written.error()});
      co_return;
    }
  }
}

base::Task<void> derp_reader_task(std::shared_ptr<derp::ByteStream> in, base::Sender<RelayItem> received,
                                  base::Sender<PingPayload> pongs) {
  for (;;) {
    auto frame = co_await derp::derp_read_frame(*in);
    if (!frame.ok()) {
      PEMVO_DEBUG("pemvo_wg::derp", "DERP 連線結束", {"error", frame.error()});
      co_return;
    }
    const auto& p = frame.value().payload;
    switch (frame.value().type) {
      case derp::kRecvPacket:
        // A payload of exactly 32 bytes passes with an empty datagram; a shorter one is skipped
        // and reading goes on.
        if (p.size() >= 32) {
          RelayItem item;
          std::copy_n(p.begin(), 32, item.node_key.begin());
          item.datagram.assign(p.begin() + 32, p.end());
          // This send is awaited, so no further frame is read until the item is accepted; a
          // refusal ends the task.
          if (!co_await received.send(std::move(item))) co_return;
        }
        break;
      case derp::kPing:
        // The result of try_send is ignored: a ping that the queue cannot take goes unanswered,
        // and reading never waits for it.
        if (p.size() == 8) {
          PingPayload ping{};
          std::copy_n(p.begin(), 8, ping.begin());
          (void)pongs.try_send(ping);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace pemvo::meshsock
