/*
 * Carries relayed datagrams between a DERP byte stream and the node's channels, with one coroutine
 * per direction. The writer waits on two channels at once and turns each item into one frame; the
 * reader sorts incoming frames into datagrams and ping payloads, the latter in the form the writer
 * sends back as pongs. Either task ends at its first stream error or closed channel.
 */
#include "wg/derp_tasks.h"

#include <algorithm>

#include "base/log.h"

namespace pemvo::wg {

base::Task<void> derp_writer_task(std::shared_ptr<derp::ByteStream> out, base::Receiver<RelayItem> relay,
                                  base::Receiver<PingPayload> pongs) {
  std::vector<std::uint8_t> payload;
  for (;;) {
    auto next = co_await base::select(relay.receive(), pongs.receive());
    base::Status written;
    if (next.index() == 0) {
      auto& item = std::get<0>(next);
      if (!item) co_return;
      // The frame body is the peer's 32-byte key followed directly by the datagram.
      payload.assign(item->node_key.begin(), item->node_key.end());
      payload.insert(payload.end(), item->datagram.begin(), item->datagram.end());
      written = co_await derp::derp_write_frame(*out, derp::kSendPacket, payload);
    } else {
      auto& ping = std::get<1>(next);
      if (!ping) co_return;
      written = co_await derp::derp_write_frame(*out, derp::kPong, *ping);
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
        // The first 32 bytes name the sender, so a shorter frame is dropped. Waiting in send holds
        // back further reads while the channel is full.
        if (p.size() >= 32) {
          RelayItem item;
          std::copy_n(p.begin(), 32, item.node_key.begin());
          item.datagram.assign(p.begin() + 32, p.end());
          if (!co_await received.send(std::move(item))) co_return;
        }
        break;
      case derp::kPing:
        // The pong is only offered, never waited for, so a full channel costs one pong and does
        // not stall reading.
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

}  // namespace pemvo::wg
