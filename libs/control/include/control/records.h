// The JSON records of the mesh control protocol, as this node sends and
// receives them. Members carry the defaults that a missing JSON member reads
// as; std::optional marks the members where absent (or null) differs from
// the default. Readers and writers live in control/wire.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/socket_address.h"
#include "control/keys.h"
#include "control/proto_time.h"

namespace pemvo::control {

// Free-form JSON as received; objects ordered by member name (bytewise).
using JsonValue = nlohmann::json;

// ---- host information

struct Hostinfo {
  std::string ipn_version;                // IPNVersion
  std::string os;                         // OS
  std::string os_version;                 // OSVersion
  std::string hostname;                   // Hostname
  std::vector<std::string> routable_ips;  // RoutableIPs (prefix texts as sent)
  std::vector<std::string> request_tags;  // RequestTags
  bool shields_up = false;                // ShieldsUp
  std::string machine;                    // Machine
  std::optional<bool> container;          // Container: true, false or unset
  // Every other member, by name; the services of a node are the "Services"
  // entry (an array of HostService objects).
  std::map<std::string, JsonValue> extra;

  bool operator==(const Hostinfo&) const = default;
};

struct HostService {
  std::string proto;  // Proto
  uint16_t port = 0;  // Port
  bool operator==(const HostService&) const = default;
};

// The "Services" entry of Hostinfo::extra for these services (Port before
// Proto, as raw values keep their keys in byte order).
JsonValue services_value(const std::vector<HostService>& services);

// ---- requests the node sends

struct RegisterAuth {
  std::string provider;    // Provider
  std::string login_name;  // LoginName
  std::string auth_key;    // AuthKey
  bool operator==(const RegisterAuth&) const = default;
};

struct RegisterNodeRequest {
  int64_t version = 0;
  NodePublicKey node_key;
  NodePublicKey old_node_key;
  std::optional<RegisterAuth> auth;
  ProtoTime expiry;
  std::string followup;
  std::optional<Hostinfo> hostinfo;
  bool ephemeral = false;
};

struct MapPollRequest {
  int64_t version = 0;
  std::string compress;
  bool keep_alive = false;
  NodePublicKey node_key;
  DiscoPublicKey disco_key;
  std::vector<base::SocketAddress> endpoints;
  std::optional<Hostinfo> hostinfo;
  std::string map_session_handle;
  int64_t map_session_seq = 0;
  bool read_only = false;
  bool omit_peers = false;
  bool stream = false;
};

// ---- answers before the map

struct OverTLSPublicKeyResponse {
  MachinePublicKey legacy_public_key;  // legacyPublicKey
  MachinePublicKey public_key;         // publicKey: the server's Noise static key
  bool operator==(const OverTLSPublicKeyResponse&) const = default;
};

struct User {
  int64_t id = 0;
  std::string display_name;
  std::string profile_pic_url;
  ProtoTime created;
  bool operator==(const User&) const = default;
};

struct Login {
  int64_t id = 0;
  std::string provider;
  std::string login_name;
  std::string display_name;
  std::string profile_pic_url;
  bool operator==(const Login&) const = default;
};

struct RegisterResponse {
  User user;
  Login login;
  bool node_key_expired = false;
  bool machine_authorized = false;
  std::string auth_url;  // AuthURL
  std::string error;     // Error
  bool operator==(const RegisterResponse&) const = default;
};

struct UserProfile {
  int64_t id = 0;
  std::string login_name;
  std::string display_name;
  std::string profile_pic_url;
  bool operator==(const UserProfile&) const = default;
};

// ---- nodes

// The capability that lets a node receive files from its user's other
// devices: a key of its CapMap or an entry of its Capabilities (38 bytes,
// compared byte for byte).
inline constexpr std::string_view kFileSharingCapability = "https://pemvo.example/cap/file-sharing";

struct Node {
  int64_t id = 0;                              // ID
  std::string stable_id;                       // StableID
  std::string name;                            // Name
  int64_t user = 0;                            // User
  NodePublicKey key;                           // Key
  ProtoTime key_expiry;                        // KeyExpiry (null refused)
  MachinePublicKey machine;                    // Machine
  DiscoPublicKey disco_key;                    // DiscoKey
  std::vector<std::string> addresses;          // Addresses (prefix texts as sent)
  std::vector<std::string> allowed_ips;        // AllowedIPs (prefix texts as sent)
  std::vector<base::SocketAddress> endpoints;  // Endpoints
  std::string derp;                            // DERP
  int64_t home_derp = 0;                       // HomeDERP
  Hostinfo hostinfo;                           // Hostinfo
  ProtoTime created;                           // Created (null refused)
  int64_t cap = 0;                             // Cap
  std::vector<std::string> tags;               // Tags
  std::vector<std::string> primary_routes;     // PrimaryRoutes
  std::optional<ProtoTime> last_seen;          // LastSeen: not sent / no time / time
  std::optional<bool> online;                  // Online
  bool machine_authorized = false;             // MachineAuthorized
  std::vector<std::string> capabilities;       // Capabilities
  std::map<std::string, std::vector<JsonValue>> cap_map;  // CapMap
  bool expired = false;                        // Expired

  bool operator==(const Node&) const = default;
};

struct PeerChange {
  int64_t node_id = 0;                         // NodeID
  int64_t derp_region = 0;                     // DERPRegion
  std::vector<base::SocketAddress> endpoints;  // Endpoints
  std::optional<bool> online;                  // Online
  std::optional<ProtoTime> last_seen;          // LastSeen
  std::optional<ProtoTime> key_expiry;         // KeyExpiry (null accepted here)
  bool operator==(const PeerChange&) const = default;
};

// ---- DERP map

struct DERPNode {
  std::string name;
  int64_t region_id = 0;
  std::string host_name;
  std::string cert_name;
  std::string ipv4;  // as sent, not parsed
  std::string ipv6;  // as sent, not parsed
  int64_t stun_port = 0;
  bool stun_only = false;
  int64_t derp_port = 0;
  bool can_port80 = false;
  bool insecure_for_tests = false;
  bool operator==(const DERPNode&) const = default;
};

struct DERPRegion {
  int64_t region_id = 0;
  std::string region_code;
  std::string region_name;
  std::vector<DERPNode> nodes;
  bool operator==(const DERPRegion&) const = default;
};

struct DERPMap {
  // Keyed by the member names as sent ("1" < "10" < "2").
  std::map<std::string, DERPRegion> regions;
  bool omit_default_regions = false;
  bool operator==(const DERPMap&) const = default;
};

// ---- DNS

struct Resolver {
  std::string addr;  // Addr, as sent
  bool operator==(const Resolver&) const = default;
};

struct DNSRecord {
  std::string name;
  std::string type;
  std::string value;
  bool operator==(const DNSRecord&) const = default;
};

struct DNSConfig {
  std::vector<Resolver> resolvers;
  std::map<std::string, std::vector<Resolver>> routes;  // suffix → resolvers
  std::vector<std::string> domains;
  bool proxied = false;
  std::vector<DNSRecord> extra_records;
  bool operator==(const DNSConfig&) const = default;
};

// ---- packet filter

struct PortRange {
  uint16_t first = 0;
  uint16_t last = 0;
  bool operator==(const PortRange&) const = default;
};

struct NetPortRange {
  std::string ip;  // IP: address, prefix or wildcard text as sent
  PortRange ports;
  bool operator==(const NetPortRange&) const = default;
};

struct FilterRule {
  std::vector<std::string> src_ips;  // SrcIPs, as sent
  std::vector<NetPortRange> dst_ports;
  std::vector<int64_t> ip_proto;
  bool operator==(const FilterRule&) const = default;
};

// ---- SSH policy

struct SSHPrincipal {
  std::string node;
  std::string node_ip;
  std::string user_login;
  bool any = false;
  bool operator==(const SSHPrincipal&) const = default;
};

struct SSHAction {
  std::string message;
  bool reject = false;
  bool accept = false;
  bool allow_agent_forwarding = false;
  bool allow_local_port_forwarding = false;
  bool allow_remote_port_forwarding = false;
  bool operator==(const SSHAction&) const = default;
};

struct SSHRule {
  std::vector<SSHPrincipal> principals;
  std::map<std::string, std::string> ssh_users;
  std::optional<SSHAction> action;
  std::vector<std::string> accept_env;
  bool operator==(const SSHRule&) const = default;
};

struct SSHPolicy {
  std::vector<SSHRule> rules;
  bool operator==(const SSHPolicy&) const = default;
};

// ---- the map message

struct MapResponse {
  bool keep_alive = false;                            // KeepAlive
  std::optional<ProtoTime> control_time;              // ControlTime
  std::optional<Node> node;                           // Node
  std::optional<DERPMap> derp_map;                    // DERPMap
  std::vector<Node> peers;                            // Peers
  std::vector<Node> peers_changed;                    // PeersChanged
  std::vector<int64_t> peers_removed;                 // PeersRemoved
  std::vector<PeerChange> peers_changed_patch;        // PeersChangedPatch
  std::map<std::string, bool> online_change;          // OnlineChange
  std::optional<DNSConfig> dns_config;                // DNSConfig
  std::string domain;                                 // Domain
  std::optional<std::vector<FilterRule>> packet_filter;  // PacketFilter
  std::optional<SSHPolicy> ssh_policy;                // SSHPolicy
  std::vector<UserProfile> user_profiles;             // UserProfiles
  std::optional<std::vector<std::string>> health;     // Health

  bool operator==(const MapResponse&) const = default;
};

}  // namespace pemvo::control
