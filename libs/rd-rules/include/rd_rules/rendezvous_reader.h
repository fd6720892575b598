// The controller's reader of ID-server and relay-server answers: frames are
// read one after another under one deadline (counted from the first read);
// frames that do not decode, messages without a member and KeyExchange
// messages are skipped. End of stream, a read error and the deadline all
// give nothing, which callers treat alike.
#pragma once

#include <chrono>
#include <optional>

#include "rd_core/frame_io.h"
#include "rd_proto/rd.h"

namespace pemvo::rd_rules {

rd_core::Awaitable<std::optional<rd_proto::RendezvousMessage>> read_rendezvous(
    rd_core::FrameReader& reader, std::chrono::steady_clock::duration deadline);

}  // namespace pemvo::rd_rules
