// Registration and the streamed network map over the control channel.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "control/channel.h"
#include "control/records.h"

namespace pemvo::control {

// Largest body collected whole (a registration answer, an error body).
inline constexpr std::size_t kMaxCollectedBody = 1048576;

struct MapStream {
  std::vector<std::uint8_t> pending;  // bytes of messages not yet returned
  ts2021::H2Body body;
  bool ended = false;
};

// Fails with "註冊失敗（HTTP {}）：{}" outside 2xx, "註冊回應過大" for a 2xx
// body over 1 MiB; there is no time limit (the server may wait for the
// user's approval).
Awaitable<base::Result<RegisterResponse>> control_register(const ControlClient& client,
                                                           const RegisterNodeRequest& request);

// Fails with "map 失敗（HTTP {}）：{}" outside 2xx.
Awaitable<base::Result<MapStream>> control_map(const ControlClient& client, const MapPollRequest& request);

// The next message that is not a keep-alive; nullopt once the body ended
// (also inside a message). Safe to abandon: no received byte is lost.
Awaitable<base::Result<std::optional<MapResponse>>> read_map_message(MapStream& stream);

}  // namespace pemvo::control
