// Field tables of every control record the node receives.
#include <utility>

#include "base/json_any.h"
#include "control/wire.h"

namespace pemvo::control {

namespace {

using json::Field;
using json::member;
using json::Reader;
using json::Record;
using json::RecordOptions;

// A field read by its own function rather than by read_value().
template <auto M, auto Fn>
Field<typename json::MemberClass<M>::type> custom(std::string_view name) {
  using T = typename json::MemberClass<M>::type;
  // The member and the function are template arguments, so the lambda captures nothing and `+` can
  // turn it into a plain function pointer. An absent member is no error: Fn is then not called and
  // the field keeps the value the record type gives it.
  return {name, json::Need::optional, +[](Reader& r, T& obj) { return Fn(r, obj.*M); }};
}

// Turns off the array form for the records that use it, so their members must come with names.
constexpr RecordOptions kObjectOnly{.allow_array = false};

// K follows from the type of the field, so each kind of key demands its own prefix: a "mkey:" text
// in a node key field fails with "bad nodekey: key: ...".
template <KeyKind K>
bool read_key(Reader& r, PublicKey<K>& key) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto parsed = parse_key(K, text);
  // Failing through the reader, instead of returning the parser's error, ties the message to a
  // place in the text. `key` is left as it was.
  if (!parsed) return r.fail_here(parsed.error().message());
  key.bytes = *parsed;
  return true;
}

// Takes an address with its port in text form, and reports bad text under one fixed message
// whatever the parser objected to.
bool read_endpoint(Reader& r, base::SocketAddress& out) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto addr = base::parse_socket_address(text);
  if (!addr) return r.fail_here("invalid socket address syntax");
  out = *addr;
  return true;
}

bool read_endpoints(Reader& r, std::vector<base::SocketAddress>& out) {
  out.clear();
  // The element is added before its text is read, so a failed read leaves a default address at the
  // end. That does no harm, because the failure ends the whole parse and parse_record drops the
  // value.
  return json::read_array(r, [&out](Reader& rr) { return read_endpoint(rr, out.emplace_back()); });
}

// An object read as a map from member name to V; a repeated name keeps the
// value read last.
template <class V>
bool read_text_map(Reader& r, std::map<std::string, V>& out) {
  out.clear();
  return json::read_map(r, [&out](Reader& rr, std::string_view key) {
    V value{};
    // One bad value fails the whole map; entries are not skipped singly.
    if (!read_value(rr, value)) return false;
    // Unlike the members of a record, where a listed name given twice is an error, names here are
    // data: {"a":1,"a":2} leaves "a" with 2.
    out.insert_or_assign(std::string(key), std::move(value));
    return true;
  });
}

// Called for the members the Hostinfo table does not list. It has to consume the value in full,
// whatever its type, so that the reader stands at the next member; storing it in `extra` keeps it
// from being lost. A repeated unknown name keeps the last value.
bool collect_hostinfo_extra(Reader& r, Hostinfo& h, std::string_view key) {
  JsonValue value;
  if (!json::read_any(r, value)) return false;
  h.extra.insert_or_assign(std::string(key), std::move(value));
  return true;
}

}  // namespace

// These three overloads differ just in the type of `v`, from which read_key deduces the kind and
// thereby the prefix.
bool read_value(Reader& r, NodePublicKey& v) { return read_key(r, v); }
bool read_value(Reader& r, DiscoPublicKey& v) { return read_key(r, v); }
bool read_value(Reader& r, MachinePublicKey& v) { return read_key(r, v); }

// Empty text and the year 1 date succeed and give a ProtoTime without a time, so a caller must
// check for that even after a good read. `v` changes only on success.
bool read_value(Reader& r, ProtoTime& v) {
  std::string_view text;
  if (!r.read_str(text)) return false;
  auto parsed = parse_time(text);
  if (!parsed) return r.fail_here(parsed.error().message());
  v = *parsed;
  return true;
}

// Needs the object form, since an unlisted member can be kept only under its name. Adding a member
// to this table moves it out of `extra` into its own field, so code that looked it up there would
// no longer find it.
bool read_value(Reader& r, Hostinfo& v) {
  // The table is built on the first call and shared by the later ones; the language guarantees
  // that threads racing here build it once. The other readers keep their tables in the same way.
  static const Record<Hostinfo> rec = [] {
    Record<Hostinfo> rec("struct Hostinfo",
                         {
                             member<&Hostinfo::ipn_version>("IPNVersion"),
                             member<&Hostinfo::os>("OS"),
                             member<&Hostinfo::os_version>("OSVersion"),
                             member<&Hostinfo::hostname>("Hostname"),
                             member<&Hostinfo::routable_ips>("RoutableIPs"),
                             member<&Hostinfo::request_tags>("RequestTags"),
                             member<&Hostinfo::shields_up>("ShieldsUp"),
                             member<&Hostinfo::machine>("Machine"),
                             member<&Hostinfo::container>("Container"),
                         },
                         kObjectOnly);
    // Has to be set before the table becomes const, which is why a lambda builds it.
    rec.set_collect(&collect_hostinfo_extra);
    return rec;
  }();
  return rec.read(r, v);
}

// Object form only, as for the registration answer, which has a member of this name. Members left
// out keep the defaults of the record type, here and in the tables below.
bool read_value(Reader& r, User& v) {
  static const Record<User> rec("struct User",
                                {
                                    member<&User::id>("ID"),
                                    member<&User::display_name>("DisplayName"),
                                    member<&User::profile_pic_url>("ProfilePicURL"),
                                    member<&User::created>("Created"),
                                },
                                kObjectOnly);
  return rec.read(r, v);
}

// Object form only, like User.
bool read_value(Reader& r, Login& v) {
  static const Record<Login> rec("struct Login",
                                 {
                                     member<&Login::id>("ID"),
                                     member<&Login::provider>("Provider"),
                                     member<&Login::login_name>("LoginName"),
                                     member<&Login::display_name>("DisplayName"),
                                     member<&Login::profile_pic_url>("ProfilePicURL"),
                                 },
                                 kObjectOnly);
  return rec.read(r, v);
}

// Without kObjectOnly the record may also come as an array, matched by position: [7,"a","b","c"]
// fills ID, LoginName, DisplayName and ProfilePicURL. The order of the entries is therefore part
// of the format, here and in the other tables that allow arrays; inserting one in the middle would
// shift those after it.
bool read_value(Reader& r, UserProfile& v) {
  static const Record<UserProfile> rec("struct UserProfile",
                                       {
                                           member<&UserProfile::id>("ID"),
                                           member<&UserProfile::login_name>("LoginName"),
                                           member<&UserProfile::display_name>("DisplayName"),
                                           member<&UserProfile::profile_pic_url>("ProfilePicURL"),
                                       });
  return rec.read(r, v);
}

// No member is required, so {} reads as a node with default values and code using a node cannot
// assume that a key or an address was sent. Endpoints needs its own function because its elements
// are parsed from text into socket addresses, and CapMap because its member names are data: each
// maps to a list of arbitrary JSON values.
bool read_value(Reader& r, Node& v) {
  static const Record<Node> rec(
      "struct Node",
      {
          member<&Node::id>("ID"),
          member<&Node::stable_id>("StableID"),
          member<&Node::name>("Name"),
          member<&Node::user>("User"),
          member<&Node::key>("Key"),
          member<&Node::key_expiry>("KeyExpiry"),
          member<&Node::machine>("Machine"),
          member<&Node::disco_key>("DiscoKey"),
          member<&Node::addresses>("Addresses"),
          member<&Node::allowed_ips>("AllowedIPs"),
          custom<&Node::endpoints, &read_endpoints>("Endpoints"),
          member<&Node::derp>("DERP"),
          member<&Node::home_derp>("HomeDERP"),
          member<&Node::hostinfo>("Hostinfo"),
          member<&Node::created>("Created"),
          member<&Node::cap>("Cap"),
          member<&Node::tags>("Tags"),
          member<&Node::primary_routes>("PrimaryRoutes"),
          member<&Node::last_seen>("LastSeen"),
          member<&Node::online>("Online"),
          member<&Node::machine_authorized>("MachineAuthorized"),
          member<&Node::capabilities>("Capabilities"),
          custom<&Node::cap_map, &read_text_map<std::vector<JsonValue>>>("CapMap"),
          member<&Node::expired>("Expired"),
      });
  return rec.read(r, v);
}

// Endpoints is a plain vector, so a change without the member and one with an empty list look the
// same afterwards.
bool read_value(Reader& r, PeerChange& v) {
  static const Record<PeerChange> rec(
      "struct PeerChange", {
                               member<&PeerChange::node_id>("NodeID"),
                               member<&PeerChange::derp_region>("DERPRegion"),
                               custom<&PeerChange::endpoints, &read_endpoints>("Endpoints"),
                               member<&PeerChange::online>("Online"),
                               member<&PeerChange::last_seen>("LastSeen"),
                               member<&PeerChange::key_expiry>("KeyExpiry"),
                           });
  return rec.read(r, v);
}

// Nothing is checked here beyond the JSON types: names, addresses and ports are stored as they
// come, and whoever connects has to judge them.
bool read_value(Reader& r, DERPNode& v) {
  static const Record<DERPNode> rec("struct DERPNode",
                                    {
                                        member<&DERPNode::name>("Name"),
                                        member<&DERPNode::region_id>("RegionID"),
                                        member<&DERPNode::host_name>("HostName"),
                                        member<&DERPNode::cert_name>("CertName"),
                                        member<&DERPNode::ipv4>("IPv4"),
                                        member<&DERPNode::ipv6>("IPv6"),
                                        member<&DERPNode::stun_port>("STUNPort"),
                                        member<&DERPNode::stun_only>("STUNOnly"),
                                        member<&DERPNode::derp_port>("DERPPort"),
                                        member<&DERPNode::can_port80>("CanPort80"),
                                        member<&DERPNode::insecure_for_tests>("InsecureForTests"),
                                    });
  return rec.read(r, v);
}

// A node that cannot be read fails its region, and with it the whole map message; there is no
// partial result.
bool read_value(Reader& r, DERPRegion& v) {
  static const Record<DERPRegion> rec("struct DERPRegion",
                                      {
                                          member<&DERPRegion::region_id>("RegionID"),
                                          member<&DERPRegion::region_code>("RegionCode"),
                                          member<&DERPRegion::region_name>("RegionName"),
                                          member<&DERPRegion::nodes>("Nodes"),
                                      });
  return rec.read(r, v);
}

// Regions is an object whose member names become the map's keys, so the keys stay strings. The key
// is not compared with the RegionID inside the region, and a region given twice under one name
// keeps the last one.
bool read_value(Reader& r, DERPMap& v) {
  static const Record<DERPMap> rec(
      "struct DERPMap", {
                            custom<&DERPMap::regions, &read_text_map<DERPRegion>>("Regions"),
                            member<&DERPMap::omit_default_regions>("OmitDefaultRegions"),
                        });
  return rec.read(r, v);
}

// With a single entry, the array form is a list of one value.
bool read_value(Reader& r, Resolver& v) {
  static const Record<Resolver> rec("struct Resolver", {member<&Resolver::addr>("Addr")});
  return rec.read(r, v);
}

bool read_value(Reader& r, DNSRecord& v) {
  static const Record<DNSRecord> rec("struct DNSRecord", {
                                                             member<&DNSRecord::name>("Name"),
                                                             member<&DNSRecord::type>("Type"),
                                                             member<&DNSRecord::value>("Value"),
                                                         });
  return rec.read(r, v);
}

// Routes maps a name to a list of resolvers. A name with an empty list is still stored, so it
// stays distinct from a name that was not sent.
bool read_value(Reader& r, DNSConfig& v) {
  static const Record<DNSConfig> rec(
      "struct DNSConfig",
      {
          member<&DNSConfig::resolvers>("Resolvers"),
          custom<&DNSConfig::routes, &read_text_map<std::vector<Resolver>>>("Routes"),
          member<&DNSConfig::domains>("Domains"),
          member<&DNSConfig::proxied>("Proxied"),
          member<&DNSConfig::extra_records>("ExtraRecords"),
      });
  return rec.read(r, v);
}

// In array form [80,443] gives First 80 and Last 443. The two ends are stored as they come and not
// compared with each other.
bool read_value(Reader& r, PortRange& v) {
  static const Record<PortRange> rec("struct PortRange", {
                                                             member<&PortRange::first>("First"),
                                                             member<&PortRange::last>("Last"),
                                                         });
  return rec.read(r, v);
}

bool read_value(Reader& r, NetPortRange& v) {
  static const Record<NetPortRange> rec("struct NetPortRange",
                                        {
                                            member<&NetPortRange::ip>("IP"),
                                            member<&NetPortRange::ports>("Ports"),
                                        });
  return rec.read(r, v);
}

// The rule is only stored here: the sources and destinations are not matched or expanded while
// reading.
bool read_value(Reader& r, FilterRule& v) {
  static const Record<FilterRule> rec("struct FilterRule",
                                      {
                                          member<&FilterRule::src_ips>("SrcIPs"),
                                          member<&FilterRule::dst_ports>("DstPorts"),
                                          member<&FilterRule::ip_proto>("IPProto"),
                                      });
  return rec.read(r, v);
}

// The SSH tables spell their names with a small first letter, unlike the other map tables; keep
// the protocol's spelling when adding one.
bool read_value(Reader& r, SSHPrincipal& v) {
  static const Record<SSHPrincipal> rec("struct SSHPrincipal",
                                        {
                                            member<&SSHPrincipal::node>("node"),
                                            member<&SSHPrincipal::node_ip>("nodeIP"),
                                            member<&SSHPrincipal::user_login>("userLogin"),
                                            member<&SSHPrincipal::any>("any"),
                                        });
  return rec.read(r, v);
}

// Accept and reject are separate flags, and reading does not object to both or neither being set;
// the code that applies the action has to decide what that means.
bool read_value(Reader& r, SSHAction& v) {
  static const Record<SSHAction> rec(
      "struct SSHAction",
      {
          member<&SSHAction::message>("message"),
          member<&SSHAction::reject>("reject"),
          member<&SSHAction::accept>("accept"),
          member<&SSHAction::allow_agent_forwarding>("allowAgentForwarding"),
          member<&SSHAction::allow_local_port_forwarding>("allowLocalPortForwarding"),
          member<&SSHAction::allow_remote_port_forwarding>("allowRemotePortForwarding"),
      });
  return rec.read(r, v);
}

// The names in sshUsers are data, so they go through read_text_map: {"a":"b"} becomes one entry
// from "a" to "b".
bool read_value(Reader& r, SSHRule& v) {
  static const Record<SSHRule> rec(
      "struct SSHRule", {
                            member<&SSHRule::principals>("principals"),
                            custom<&SSHRule::ssh_users, &read_text_map<std::string>>("sshUsers"),
                            member<&SSHRule::action>("action"),
                            member<&SSHRule::accept_env>("acceptEnv"),
                        });
  return rec.read(r, v);
}

bool read_value(Reader& r, SSHPolicy& v) {
  static const Record<SSHPolicy> rec("struct SSHPolicy", {member<&SSHPolicy::rules>("rules")});
  return rec.read(r, v);
}

// A peer list is counted first, so that its vector is made once at its
// size: grown by doubling it would keep up to half its room unused and
// hold two copies while it moves. Only objects count (every other element
// fails the read anyway), so a list of small junk reserves nothing. The
// count stops where the objects so far outgrow the element bound: the read,
// which charges every element, fails at that place anyway, and a hostile
// list is then not scanned (and decompressed) to its end first.
bool read_peer_list(Reader& r, std::vector<Node>& v) {
  v.clear();
  // The counter is a second reader over the same list, so `r` stays at its start for the real
  // read. When there is none, the count is skipped and the vector simply grows; the result is the
  // same.
  if (auto counter = r.lookahead()) {
    std::size_t objects = 0;
    const bool counted = json::read_array(*counter, [&r, &objects](Reader& rr) {
      // Asks how many bytes of records the text up to this element allows, and divides by the size
      // of one. If the room were 100000 bytes and a Node 1000, object 101 would end the count. The
      // bound comes from `r`, the reader that will be charged, but the offset comes from the
      // counter, which is ahead.
      if (rr.peek() == '{' && ++objects > r.element_room(rr.offset()) / sizeof(Node)) return false;
      // Passes over the element without building a record, so counting allocates no nodes.
      return rr.skip_value();
    });
    // An unfinished count reserves nothing and reports nothing; the read below meets the same text
    // and gives the error with its place. The number is just a reservation, so the vector can
    // still grow past it.
    if (counted) v.reserve(objects);
  }
  return read_value(r, v);
}

// The root record of a streamed message, reached from both the plain and the compressed path. With
// no member required, {"KeepAlive":true} is a complete message that leaves the rest at defaults.
// Peers and PeersChanged go through read_peer_list because they can be long. Members not listed
// are skipped, so additions to the protocol do not break reading.
bool read_value(Reader& r, MapResponse& v) {
  static const Record<MapResponse> rec(
      "struct MapResponse",
      {
          member<&MapResponse::keep_alive>("KeepAlive"),
          member<&MapResponse::control_time>("ControlTime"),
          member<&MapResponse::node>("Node"),
          member<&MapResponse::derp_map>("DERPMap"),
          custom<&MapResponse::peers, &read_peer_list>("Peers"),
          custom<&MapResponse::peers_changed, &read_peer_list>("PeersChanged"),
          member<&MapResponse::peers_removed>("PeersRemoved"),
          member<&MapResponse::peers_changed_patch>("PeersChangedPatch"),
          custom<&MapResponse::online_change, &read_text_map<bool>>("OnlineChange"),
          member<&MapResponse::dns_config>("DNSConfig"),
          member<&MapResponse::domain>("Domain"),
          member<&MapResponse::packet_filter>("PacketFilter"),
          member<&MapResponse::ssh_policy>("SSHPolicy"),
          member<&MapResponse::user_profiles>("UserProfiles"),
          member<&MapResponse::health>("Health"),
      });
  return rec.read(r, v);
}

namespace {

// The only table here with required members: an answer lacking either key fails instead of leaving
// a default key that a handshake would then use.
bool read_server_keys_record(Reader& r, OverTLSPublicKeyResponse& v) {
  static const Record<OverTLSPublicKeyResponse> rec(
      "struct OverTLSPublicKeyResponse",
      {
          member<&OverTLSPublicKeyResponse::legacy_public_key>("legacyPublicKey",
                                                               json::Need::required),
          member<&OverTLSPublicKeyResponse::public_key>("publicKey", json::Need::required),
      },
      kObjectOnly);
  return rec.read(r, v);
}

// A refusal is still a successful read: Error and AuthURL are ordinary members, so the caller has
// to look at them before treating the node as registered.
bool read_register_response_record(Reader& r, RegisterResponse& v) {
  static const Record<RegisterResponse> rec(
      "struct RegisterResponse",
      {
          member<&RegisterResponse::user>("User"),
          member<&RegisterResponse::login>("Login"),
          member<&RegisterResponse::node_key_expired>("NodeKeyExpired"),
          member<&RegisterResponse::machine_authorized>("MachineAuthorized"),
          member<&RegisterResponse::auth_url>("AuthURL"),
          member<&RegisterResponse::error>("Error"),
      },
      kObjectOnly);
  return rec.read(r, v);
}

// Takes the reader as a function because the two records above have no read_value overload, which
// parse_record would need. On failure the partly filled value is dropped and just the error
// returned.
template <class T>
base::Result<T> parse_with(std::string_view text, bool (*fn)(Reader&, T&)) {
  T value{};
  base::Status st = json::parse(text, [&](Reader& r) { return fn(r, value); });
  if (!st.ok()) return std::move(st).error();
  return value;
}

}  // namespace

base::Result<OverTLSPublicKeyResponse> read_server_keys(std::string_view text) {
  return parse_with<OverTLSPublicKeyResponse>(text, &read_server_keys_record);
}

base::Result<RegisterResponse> read_register_response(std::string_view text) {
  return parse_with<RegisterResponse>(text, &read_register_response_record);
}

// Used for plain and compressed messages alike, so both meet the same bound. With 8 bytes for each
// byte of text, 1000 bytes of JSON may make 8000 bytes of list elements, plus the reader's slack.
json::ReaderOptions map_reader_options() {
  return {.element_bytes_per_text_byte = kMapElementBytesPerTextByte};
}

// Needs the whole text in memory; compressed messages go through parse_inflated instead, with the
// same record reader and options.
base::Result<MapResponse> parse_map_response(std::string_view text) {
  return parse_record<MapResponse>(text, map_reader_options());
}

}  // namespace pemvo::control
