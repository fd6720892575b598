#pragma once

// Log targets shared by the files of one part of the library (the files may
// compile in one unit, so each name is defined once here).
namespace pemvo::tunnel {
inline constexpr const char* kClientLog = "pemvo_tunnel::client";
inline constexpr const char* kIngressLog = "pemvo_tunnel::ingress";
}  // namespace pemvo::tunnel
