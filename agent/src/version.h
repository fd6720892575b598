#pragma once

namespace pemvo::agent {
// The agent version, reported by --version, the tunnel hello, the node's host
// information and the update requests.
extern const char* const kAgentVersion;
}  // namespace pemvo::agent
