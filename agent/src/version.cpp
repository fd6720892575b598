namespace pemvo::agent {
// The agent version, reported by --version, the tunnel hello, the node's host
// information and the update requests.
extern const char* const kAgentVersion;
const char* const kAgentVersion = "0.1.0";
}  // namespace pemvo::agent
