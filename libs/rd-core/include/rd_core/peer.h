// What every end of this system says of itself on the wire, whatever it runs
// on: the platform and the version its peers expect to see.
#pragma once

#include <string_view>

namespace pemvo::rd_core {

// Also the name a peer gives when it runs Windows, which decides how its
// keys are read.
inline constexpr std::string_view kPeerPlatform = "Windows";
inline constexpr std::string_view kPeerVersion = "1.4.4";

}  // namespace pemvo::rd_core
