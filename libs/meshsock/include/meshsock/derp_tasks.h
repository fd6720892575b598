// The two tasks of one relay connection after its key exchange: the writer
// drains the relay and pong queues into frames, the reader turns RecvPacket
// frames into receive-queue items and Pings into pong-queue items. Each ends
// at its first failure; callers learn of it only through the queues.
#pragma once

#include <array>
#include <memory>

#include "base/async.h"
#include "derp/frame.h"
#include "meshsock/meshsock.h"

namespace pemvo::meshsock {

using PingPayload = std::array<std::uint8_t, 8>;

// Ends when either queue is closed ("no item will ever come") or a write
// fails (debug "DERP 寫入失敗").
base::Task<void> derp_writer_task(std::shared_ptr<derp::ByteStream> write_half, base::Receiver<RelayItem> relay,
                                  base::Receiver<PingPayload> pongs);

// Ends when a read fails (debug "DERP 連線結束") or the receive queue is
// closed; its end closes the receive and pong queues.
base::Task<void> derp_reader_task(std::shared_ptr<derp::ByteStream> read_half, base::Sender<RelayItem> received,
                                  base::Sender<PingPayload> pongs);

}  // namespace pemvo::meshsock
