// The local allow-list: which "host:port" targets the server may make the
// agent reach.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace pemvo::tunnel {

// An empty list permits everything. Otherwise the target and each pattern
// are split at their last ':'; a pattern matches when its host is "*" or
// equals the target's host with ASCII letters folded, and its port is "*"
// or byte-equal to the target's port (text, not numbers). A target or
// pattern without ':' never matches.
bool target_allowed(std::span<const std::string> patterns, std::string_view target);

}  // namespace pemvo::tunnel
