// Reading the records of the control protocol: defaults, null, duplicates,
// positional forms, nesting, maps and the nested value rules.
#include <gtest/gtest.h>
#include <zstd.h>

#include <string>

#include "control/wire.h"

namespace pemvo::control {
namespace {

// Sixty-four hex digits spell a 32-byte key. The length enters the expected columns below: in the
// row with a "discokey:" text under "Key", 27 characters come before the hex, 64 are hex, and the
// closing quote is column 92.
const std::string kKeyHex(64, 'a');
const std::string kNodeKey = "nodekey:" + kKeyHex;
const std::string kDiscoKey = "discokey:" + kKeyHex;

// Turns a result into one string that can be compared. Success gives the empty string, so a table
// row can use "" for text that reads, and a single EXPECT_EQ covers both outcomes.
template <class T>
std::string error_of(const base::Result<T>& r) {
  return r.ok() ? std::string() : r.error().message();
}

// One map message: length prefix, then the text as one zstd frame.
std::vector<uint8_t> framed_zstd(std::string_view text) {
  // ZSTD_compressBound gives the worst-case size for this length, so the buffer has room even for
  // text that does not shrink. The first four bytes stay free for the prefix, which is known only
  // after compression.
  std::vector<uint8_t> out(4 + ZSTD_compressBound(text.size()));
  const size_t n = ZSTD_compress(out.data() + 4, out.size() - 4, text.data(), text.size(), 3);
  // ZSTD_compress returns its error codes through the same size_t as the length, so n is a length
  // only if this check holds.
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(4 + n);
  // The prefix counts the compressed bytes, not the text, and is little-endian: n = 300 (0x012c)
  // is written as 2c 01 00 00.
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

// Each row: one map message and the exact error it fails with.
TEST(MapResponseRead, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and show how far the reader had got. A wrong scalar is reported at its
  // last character: {"Peers":null is 13 characters long. A wrong array is reported before its
  // bracket: "Hostinfo":[] fails at column 22, the colon. A duplicate is reported at the end of
  // the second name, before its value is read. An extra positional value is reported at its own
  // first character, after the comma.
  const Case cases[] = {
      // null where the member is not optional
      {R"({"Peers":null})", "invalid type: unit value, expected a sequence at line 1 column 13"},
      {R"({"PeersChanged":null})",
       "invalid type: unit value, expected a sequence at line 1 column 20"},
      {R"({"PeersRemoved":null})",
       "invalid type: unit value, expected a sequence at line 1 column 20"},
      {R"({"PeersChangedPatch":null})",
       "invalid type: unit value, expected a sequence at line 1 column 25"},
      {R"({"UserProfiles":null})",
       "invalid type: unit value, expected a sequence at line 1 column 20"},
      {R"({"OnlineChange":null})", "invalid type: unit value, expected a map at line 1 column 20"},
      {R"({"Domain":null})", "invalid type: unit value, expected a string at line 1 column 14"},
      {R"({"KeepAlive":null})",
       "invalid type: unit value, expected a boolean at line 1 column 17"},
      {R"({"PeersRemoved":[1,null]})",
       "invalid type: unit value, expected i64 at line 1 column 23"},
      {R"({"PeersRemoved":[1.0]})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 20"},
      {R"({"PeersRemoved":[9223372036854775808]})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      // duplicates, names that are not members
      {R"({"Domain":"a","Domain":"b"})", "duplicate field `Domain` at line 1 column 22"},
      {R"({"Peers":[{"ID":1,"ID":1}]})", "duplicate field `ID` at line 1 column 22"},
      // nested records
      {R"({"Peers":[{"Key":"discokey:)" + kKeyHex + R"("}]})",
       "bad nodekey: key: discokey:" + kKeyHex + " at line 1 column 92"},
      {R"({"Peers":[{"Hostinfo":null}]})",
       "invalid type: unit value, expected struct Hostinfo at line 1 column 26"},
      {R"({"Peers":[{"Hostinfo":[]}]})",
       "invalid type: sequence, expected struct Hostinfo at line 1 column 22"},
      {R"({"Peers":[{"KeyExpiry":null}]})",
       "invalid type: unit value, expected a string at line 1 column 27"},
      {R"({"Peers":[{"Created":"2024-01-01T00:00:00"}]})",
       "invalid date-time: expected an offset (Z or ±hh:mm) at line 1 column 42"},
      {R"({"Peers":[{"Endpoints":["192.0.2.1:1","example.com:1"]}]})",
       "invalid socket address syntax at line 1 column 53"},
      {R"({"Peers":[{"Endpoints":["::1:41641"]}]})",
       "invalid socket address syntax at line 1 column 35"},
      {R"({"Peers":[{"CapMap":{"a":null}}]})",
       "invalid type: unit value, expected a sequence at line 1 column 29"},
      {R"({"Peers":[{"MachineAuthorized":null}]})",
       "invalid type: unit value, expected a boolean at line 1 column 35"},
      {R"({"DERPMap":{"Regions":null}})",
       "invalid type: unit value, expected a map at line 1 column 26"},
      {R"({"DERPMap":{"Regions":{"1":{"Nodes":[{"DERPPort":443.0}]}}}})",
       "invalid type: floating point `443.0`, expected i64 at line 1 column 54"},
      {R"({"DNSConfig":{"Routes":{"corp":null}}})",
       "invalid type: unit value, expected a sequence at line 1 column 35"},
      {R"({"PacketFilter":[{"DstPorts":[{"Ports":{"Last":65536}}]}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 52"},
      {R"({"PacketFilter":[{"SrcIPs":null}]})",
       "invalid type: unit value, expected a sequence at line 1 column 31"},
      {R"({"SSHPolicy":{"rules":[{"principals":null}]})",
       "invalid type: unit value, expected a sequence at line 1 column 41"},
      {R"({"SSHPolicy":{"rules":[{"principals":[{"any":1}]}]}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 46"},
      // positional forms past their last member
      {"[false,null,null,null,[],[],[],[],{},null,\"\",null,null,[],null,1]",
       "trailing characters at line 1 column 64"},
      {R"({"DNSConfig":[[],{},[],false,[],1]})", "trailing characters at line 1 column 33"},
      {R"({"DERPMap":{"Regions":{"1":{"Nodes":[["a",1,"h","c","4","6",0,false,0,false,false,1]]}}}})",
       "trailing characters at line 1 column 83"},
      // syntax and nesting
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"KeepAlive":true}x)", "trailing characters at line 1 column 19"},
      {"{\"Peers\":[{\"Hostinfo\":{\"x\":" + std::string(125, '[') + std::string(125, ']') +
           "}}]}",
       "recursion limit exceeded at line 1 column 151"},  // its 128th level
  };
  for (const Case& c : cases) {
    // The trace is cut at 120 characters because the nesting row alone is over 250 characters of
    // mostly brackets.
    SCOPED_TRACE(c.text.substr(0, 120));
    // The whole message is compared, position included, so a change in when the reader consumes a
    // character shows up here even if the kind of error stays the same.
    EXPECT_EQ(error_of(parse_map_response(c.text)), c.error);
    // Compressed, the text is read as it is decompressed: the same error.
    EXPECT_EQ(error_of(decode_map_message(framed_zstd(c.text))), c.error);
  }
}

// Fixes which members can tell "not sent" from "sent but empty". Code that applies a map response
// can make that distinction for the optional members, but not for the plain lists and maps.
TEST(MapResponseRead, AbsentNullAndEmpty) {
  // Absent and empty read alike for the plain lists and maps.
  auto absent = parse_map_response("{}");
  auto empty = parse_map_response(
      R"({"Peers":[],"PeersChanged":[],"PeersRemoved":[],"PeersChangedPatch":[],)"
      R"("OnlineChange":{},"UserProfiles":[],"Domain":""})");
  ASSERT_TRUE(absent.ok() && empty.ok());
  EXPECT_EQ(*absent, *empty);
  // Comparing with a default-built value as well rules out that both texts read alike but leave
  // something set.
  EXPECT_EQ(*absent, MapResponse{});

  // The optional members tell none (absent or null) from present-and-empty.
  auto nulls = parse_map_response(
      R"({"ControlTime":null,"Node":null,"DERPMap":null,"DNSConfig":null,)"
      R"("PacketFilter":null,"SSHPolicy":null,"Health":null})");
  ASSERT_TRUE(nulls.ok()) << nulls.error().message();
  EXPECT_EQ(*nulls, MapResponse{});

  // The same seven members as in the null case, now given with empty values. Each must come back
  // engaged, holding a default value.
  auto present = parse_map_response(
      R"({"ControlTime":"","Node":{},"DERPMap":{},"DNSConfig":{},)"
      R"("PacketFilter":[],"SSHPolicy":{},"Health":[]})");
  ASSERT_TRUE(present.ok()) << present.error().message();
  // Comparing against an engaged optional matters: an unset optional is not equal to one that
  // holds a default value. ControlTime therefore has three states: not sent, sent as no time, and
  // sent with a time.
  EXPECT_EQ(present->control_time, std::optional<ProtoTime>(ProtoTime{}));
  EXPECT_EQ(present->node, std::optional<Node>(Node{}));
  EXPECT_EQ(present->derp_map, std::optional<DERPMap>(DERPMap{}));
  EXPECT_EQ(present->dns_config, std::optional<DNSConfig>(DNSConfig{}));
  EXPECT_EQ(present->packet_filter, std::optional<std::vector<FilterRule>>(std::vector<FilterRule>{}));
  EXPECT_EQ(present->ssh_policy, std::optional<SSHPolicy>(SSHPolicy{}));
  EXPECT_EQ(present->health, std::optional<std::vector<std::string>>(std::vector<std::string>{}));

  // The year-one text reads as the same "no time" value as the empty string, not as a real date in
  // year 1.
  auto time = parse_map_response(R"({"ControlTime":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(time.ok());
  EXPECT_EQ(time->control_time, std::optional<ProtoTime>(ProtoTime{}));
}

TEST(MapResponseRead, SkippedMembersMapsAndPositionalForm) {
  // An unknown member nesting 500 levels is skipped without counting depth;
  // a member in other letter case is unknown.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  // The 500 levels are far past the limit that stops built values at the 128th, so this reads only
  // if the skipping path leaves the depth count alone. KeepAlive comes last to show that the
  // reader resumes at the right place after the skip.
  auto skipped = parse_map_response(R"({"A":)" + deep + R"(,"domain":"x","KeepAlive":true})");
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_TRUE(skipped->keep_alive);
  // The lower-case "domain" raised no error and left the real member at its default.
  EXPECT_EQ(skipped->domain, "");
  // Built values count: 127 levels in all still read.
  auto deepest = parse_map_response("{\"Peers\":[{\"Hostinfo\":{\"x\":" +
                                    std::string(123, '[') + std::string(123, ']') + "}}]}");
  // Four levels come from the outer object, the list, the node and Hostinfo; 123 brackets bring
  // the total to 127. The failing row in the table above has 125 brackets and stops at the 124th,
  // which is level 128.
  EXPECT_TRUE(deepest.ok()) << deepest.error().message();

  // Repeated keys inside a map are data, not record members, so they do not give the "duplicate
  // field" error. The later value replaces the earlier one.
  auto maps = parse_map_response(
      R"({"OnlineChange":{"7":true,"7":false,"10":true},)"
      R"("DERPMap":{"Regions":{"10":{"RegionID":10},"2":{"RegionID":2},"1":{"RegionID":1},)"
      R"("2":{"RegionID":22}}},)"
      R"("Peers":[{"CapMap":{"cap":[1],"cap":[null,-5,"s",{}],"b":[]}}]})");
  ASSERT_TRUE(maps.ok()) << maps.error().message();
  // The keys stay strings and sort as bytes, so "10" comes before "7". The later false for "7" has
  // replaced the first true.
  EXPECT_EQ(maps->online_change, (std::map<std::string, bool>{{"10", true}, {"7", false}}));
  std::vector<std::string> walk;
  // Walks the regions in map order and joins key and id, so one comparison checks both the order
  // and which duplicate was kept.
  for (const auto& [key, region] : maps->derp_map->regions) {
    walk.push_back(key + "=" + std::to_string(region.region_id));
  }
  // Byte order puts "10" between "1" and "2"; numeric order would not. Region "2" carries id 22
  // from its second appearance.
  EXPECT_EQ(walk, (std::vector<std::string>{"1=1", "10=10", "2=22"}));
  const auto& cap_map = maps->peers.at(0).cap_map;
  ASSERT_EQ(cap_map.size(), 2u);
  EXPECT_TRUE(cap_map.at("b").empty());
  // The second "cap" list replaces the first instead of extending it, so the 1 is gone. The
  // elements are arbitrary JSON, and a null is kept here, unlike in the typed lists. Wrapping the
  // list in JsonValue lets it be compared as text.
  EXPECT_EQ(JsonValue(cap_map.at("cap")).dump(), R"([null,-5,"s",{}])");

  // Positional form: values in declared order, missing trailing ones default.
  auto positional = parse_map_response("[true]");
  ASSERT_TRUE(positional.ok());
  // KeepAlive is the first declared member, so the single value lands there and the rest must
  // equal a default response. Reordering the declared members would change what positional input
  // means.
  MapResponse keep_alive;
  keep_alive.keep_alive = true;
  EXPECT_EQ(*positional, keep_alive);
}

// Reads one node twice, as an object and as an array, and requires equal results. The object sets
// the expected values; the array then shows that the declared order matches the names.
TEST(NodeRead, ObjectAndPositionalForms) {
  const std::string full =
      R"({"ID":-5,"StableID":"s","Name":"n.example.","User":7,"Key":")" + kNodeKey +
      R"(","KeyExpiry":"2030-01-02T03:04:05.5+01:00","Machine":"","DiscoKey":")" + kDiscoKey +
      R"(","Addresses":["100.64.0.1/32"],"AllowedIPs":["not a prefix"],)"
      R"("Endpoints":["192.0.2.1:41641","[fe80::1%2]:41641"],"DERP":"127.3.3.40:1",)"
      R"("HomeDERP":1,"Hostinfo":{"OS":"linux","Services":[{"Proto":"peerapi4","Port":1}]},)"
      R"("Created":"0001-01-01T00:00:00Z","Cap":100,"Tags":["tag:a"],"PrimaryRoutes":[],)"
      R"("LastSeen":"","Online":null,"MachineAuthorized":true,"Capabilities":["c"],)"
      R"("CapMap":{},"Expired":false,"Unknown":{"x":[1,2]}})";
  // The text mixes ordinary values with edge cases: a negative id, an empty machine key, an IPv6
  // endpoint with a zone, two spellings of "no time", a null and an unknown member.
  auto node = parse_record<Node>(full);
  ASSERT_TRUE(node.ok()) << node.error().message();
  EXPECT_EQ(node->id, -5);
  EXPECT_EQ(node->key.text(), kNodeKey);
  // An empty key text is accepted and reads as the all-zero key, so is_zero is how calling code
  // can tell that no key was given.
  EXPECT_TRUE(node->machine.is_zero());
  EXPECT_EQ(node->disco_key.text(), kDiscoKey);
  ASSERT_TRUE(node->key_expiry.time.has_value());
  // The fraction is scaled to nanoseconds, so .5 becomes 500000000. The offset is kept beside the
  // time in seconds: +01:00 is 3600.
  EXPECT_EQ(node->key_expiry.time->nanosecond, 500000000u);
  EXPECT_EQ(node->key_expiry.time->offset_seconds, 3600);
  // Allowed prefixes are kept as plain text and not parsed at this stage, so code that uses them
  // must handle text that is no prefix. Endpoints are different: they are parsed, and bad syntax
  // fails the whole read.
  EXPECT_EQ(node->allowed_ips, std::vector<std::string>{"not a prefix"});
  ASSERT_EQ(node->endpoints.size(), 2u);
  // The numeric zone after the percent sign in [fe80::1%2] is parsed into the address.
  EXPECT_EQ(node->endpoints[1].ip.zone, 2u);
  EXPECT_EQ(node->hostinfo.os, "linux");
  // Services has no member of its own in Hostinfo, so it is kept in extra as generic JSON. Its
  // object keys come out in byte order: Port before Proto, although the input had them the other
  // way round.
  EXPECT_EQ(node->hostinfo.extra.at("Services").dump(), R"([{"Port":1,"Proto":"peerapi4"}])");
  EXPECT_EQ(node->created, ProtoTime{});
  EXPECT_EQ(node->last_seen, std::optional<ProtoTime>(ProtoTime{}));  // no time, not "not sent"
  EXPECT_FALSE(node->online.has_value());
  EXPECT_TRUE(node->machine_authorized);

  // Empty object and empty array read as the default node.
  EXPECT_EQ(parse_record<Node>("{}").value(), Node{});
  // An empty array is a positional form in which all members are missing, so nothing in Node is
  // mandatory.
  EXPECT_EQ(parse_record<Node>("[]").value(), Node{});

  // Three values set the first three members; all 24 read like the object.
  Node three;
  three.id = 1;
  three.stable_id = "s";
  three.name = "n";
  EXPECT_EQ(parse_record<Node>(R"([1,"s","n"])").value(), three);
  // The same values as in the object text, without the "Unknown" member, which has no position.
  const std::string positional =
      R"([-5,"s","n.example.",7,")" + kNodeKey + R"(","2030-01-02T03:04:05.5+01:00","",")" +
      kDiscoKey +
      R"(",["100.64.0.1/32"],["not a prefix"],["192.0.2.1:41641","[fe80::1%2]:41641"],)"
      R"("127.3.3.40:1",1,{"OS":"linux","Services":[{"Proto":"peerapi4","Port":1}]},)"
      R"("0001-01-01T00:00:00Z",100,["tag:a"],[],"",null,true,["c"],{},false])";
  auto from_array = parse_record<Node>(positional);
  ASSERT_TRUE(from_array.ok()) << from_array.error().message();
  // Equality also shows that the object's "Unknown" member left no trace in the node.
  EXPECT_EQ(*from_array, *node);
  // Dropping the final bracket and adding ",1]" makes a 25th value. The comma takes the place of
  // the bracket at column size, so the extra 1 sits at size + 1.
  EXPECT_EQ(error_of(parse_record<Node>(positional.substr(0, positional.size() - 1) + ",1]")),
            "trailing characters at line 1 column " + std::to_string(positional.size() + 1));
  // A record itself cannot be null, even though all of its members may be missing.
  EXPECT_EQ(error_of(parse_record<Node>("null")),
            "invalid type: unit value, expected struct Node at line 1 column 4");
}

// A null list is refused rather than read as empty, so callers never have to tell the two apart
// after a successful read.
TEST(NodeRead, ListsRefuseNullAndReadEmptyAsAbsent) {
  for (const char* name : {"Addresses", "AllowedIPs", "Endpoints", "Tags", "PrimaryRoutes",
                           "Capabilities"}) {
    SCOPED_TRACE(name);
    const std::string key = std::string("{\"") + name + "\":";
    EXPECT_EQ(parse_record<Node>(key + "[]}").value(), Node{});
    // The error column is the end of the null. For Tags the text before it, {"Tags":, is 8
    // characters, so the error is at column 12.
    EXPECT_EQ(error_of(parse_record<Node>(key + "null}")),
              "invalid type: unit value, expected a sequence at line 1 column " +
                  std::to_string(key.size() + 4));
  }
  EXPECT_EQ(parse_record<Node>(R"({"CapMap":{}})").value(), Node{});
  EXPECT_EQ(error_of(parse_record<Node>(R"({"CapMap":null})")),
            "invalid type: unit value, expected a map at line 1 column 14");
  // The two members that take null read it as not given.
  EXPECT_EQ(parse_record<Node>(R"({"LastSeen":null,"Online":null})").value(), Node{});
}

// A patch must keep "leave unchanged" apart from "clear". An unset optional means the member was
// not sent; an engaged ProtoTime without a time inside means it was sent as no time.
TEST(PeerChangeRead, ThreeStateTimes) {
  auto patch = parse_record<PeerChange>(
      R"({"NodeID":3,"KeyExpiry":null,"LastSeen":"0001-01-01T00:00:00Z","Online":false})");
  ASSERT_TRUE(patch.ok()) << patch.error().message();
  EXPECT_FALSE(patch->key_expiry.has_value());                              // not sent
  EXPECT_EQ(patch->last_seen, std::optional<ProtoTime>(ProtoTime{}));       // no time
  // A sent false is engaged, so it is not confused with a missing Online.
  EXPECT_EQ(patch->online, std::optional<bool>(false));
  // Two values fill the first two members; the other four stay unset.
  EXPECT_EQ(parse_record<PeerChange>("[3,9]").value(), (PeerChange{3, 9, {}, {}, {}, {}}));
  // Repeating a member fails even when both values agree.
  EXPECT_EQ(error_of(parse_record<PeerChange>(R"({"Online":true,"Online":true})")),
            "duplicate field `Online` at line 1 column 23");
  // The time members above accept null, but this list does not, though it is optional in a patch
  // too.
  EXPECT_EQ(error_of(parse_record<PeerChange>(R"({"Endpoints":null})")),
            "invalid type: unit value, expected a sequence at line 1 column 17");
}

TEST(NestedRecordsRead, DerpDnsFilterAndSsh) {
  // DERP node of eleven values reads like the object form.
  auto region = parse_record<DERPRegion>(
      R"({"Nodes":[["a",1,"h","c","192.0.2.1","::1",-1,true,70000,true,true],)"
      R"({"Name":"a","RegionID":1,"HostName":"h","CertName":"c","IPv4":"192.0.2.1",)"
      R"("IPv6":"::1","STUNPort":-1,"STUNOnly":true,"DERPPort":70000,"CanPort80":true,)"
      R"("InsecureForTests":true}]})");
  ASSERT_TRUE(region.ok()) << region.error().message();
  ASSERT_EQ(region->nodes.size(), 2u);
  EXPECT_EQ(region->nodes[0], region->nodes[1]);
  // DERP ports are held in a wide signed type and not range-checked on reading: 70000 and the STUN
  // port of -1 both pass. Code that opens a connection has to deal with such values itself.
  EXPECT_EQ(region->nodes[0].derp_port, 70000);

  // Covers a resolver without an address, suffixes that differ only in case, a repeated suffix and
  // an unknown member with nested content.
  auto dns = parse_record<DNSConfig>(
      R"({"Resolvers":[{"Addr":"1.1.1.1"},{}],"Routes":{"corp":[],"Corp":[{"Addr":"x"}],)"
      R"("corp":[{"Addr":"y"}]},"ExtraRecords":[{"Name":"n"}],"Unknown":[{"a":[]}]})");
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  EXPECT_EQ(dns->resolvers, (std::vector<Resolver>{{"1.1.1.1"}, {""}}));
  std::vector<std::string> suffixes;
  for (const auto& [suffix, list] : dns->routes) suffixes.push_back(suffix);
  // Suffixes are not folded to one case: "Corp" and "corp" are two routes, and upper case sorts
  // first in byte order.
  EXPECT_EQ(suffixes, (std::vector<std::string>{"Corp", "corp"}));
  // The empty list given first for "corp" is replaced by the later one.
  EXPECT_EQ(dns->routes.at("corp"), std::vector<Resolver>{{"y"}});
  EXPECT_EQ(dns->extra_records, (std::vector<DNSRecord>{{"n", "", ""}}));
  EXPECT_EQ(parse_record<DNSConfig>(R"([[{"Addr":"a"}]])").value().resolvers,
            std::vector<Resolver>{{"a"}});

  // The rule is positional while its port ranges are objects, so the two forms can be mixed at
  // different levels. The unknown "x" inside Ports is skipped.
  auto rule = parse_record<FilterRule>(
      R"([["100.64.0.0/10",""],[{"IP":"*","Ports":{"First":22,"Last":22,"x":[{}]}},{"Ports":{}}]])");
  ASSERT_TRUE(rule.ok()) << rule.error().message();
  EXPECT_EQ(rule->src_ips, (std::vector<std::string>{"100.64.0.0/10", ""}));
  // A range with empty Ports reads as 0 to 0 with an empty address; the reader does not treat that
  // as an error.
  EXPECT_EQ(rule->dst_ports, (std::vector<NetPortRange>{{"*", {22, 22}}, {"", {0, 0}}}));
  EXPECT_TRUE(rule->ip_proto.empty());
  // Protocol numbers are signed 64-bit and unchecked, so -5 is kept.
  EXPECT_EQ(parse_record<FilterRule>(R"({"IPProto":[6,17,-5]})").value().ip_proto,
            (std::vector<int64_t>{6, 17, -5}));
  // Filter ports are 16-bit, unlike the DERP ports: a negative number, one above 65535 and a
  // fraction are all refused rather than wrapped or rounded.
  for (const char* bad : {R"({"First":-1})", R"({"First":70000})", R"({"First":1.5})"}) {
    EXPECT_FALSE(parse_record<PortRange>(bad).ok()) << bad;
  }
  // A rule has three positional members, so the fourth list is refused at its opening bracket,
  // column 11.
  EXPECT_EQ(error_of(parse_record<FilterRule>("[[],[],[],[]]")),
            "trailing characters at line 1 column 11");

  // Three rules: a null action with a repeated user, an action under a misspelled name, and an
  // action that sets both verdicts.
  auto ssh = parse_record<SSHPolicy>(
      R"({"rules":[{"action":null,"sshUsers":{"root":"a","root":"b"},"acceptEnv":["X"]},)"
      R"({"Action":{"accept":true},"principals":[["n"]]},)"
      R"({"action":{"accept":true,"reject":true}}]})");
  ASSERT_TRUE(ssh.ok()) << ssh.error().message();
  ASSERT_EQ(ssh->rules.size(), 3u);
  EXPECT_FALSE(ssh->rules[0].action.has_value());
  EXPECT_EQ(ssh->rules[0].ssh_users, (std::map<std::string, std::string>{{"root", "b"}}));
  // "Action" with a capital is an unknown member, so the rule ends up with no action at all, the
  // same as the explicit null in the first rule.
  EXPECT_FALSE(ssh->rules[1].action.has_value());
  EXPECT_EQ(ssh->rules[1].principals, (std::vector<SSHPrincipal>{{"n", "", "", false}}));
  // The reader does not object to accept and reject together; which one wins is left to the code
  // that applies the rule.
  EXPECT_TRUE(ssh->rules[2].action->accept && ssh->rules[2].action->reject);
  // Repeating the member sshUsers fails, while repeating "root" inside it is allowed, as checked
  // above.
  EXPECT_EQ(error_of(parse_record<SSHRule>(R"({"sshUsers":{},"sshUsers":{}})")),
            "duplicate field `sshUsers` at line 1 column 25");
}

// These two replies are read more strictly than the map records: neither accepts the positional
// form, and the server keys must both be present.
TEST(RegistrationRead, KeysAndRegisterResponse) {
  const std::string mkey = "mkey:" + kKeyHex;
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Missing members are found only at the closing brace, so "{}" fails at column 2, and the legacy
  // key is named first when both are absent. An empty legacy key counts as present.
  const Case key_cases[] = {
      {R"({"legacyPublicKey":"","publicKey":")" + mkey + R"("})", ""},
      {R"({"publicKey":")" + mkey + R"("})", "missing field `legacyPublicKey` at line 1 column 85"},
      {"{}", "missing field `legacyPublicKey` at line 1 column 2"},
      {R"({"legacyPublicKey":""})", "missing field `publicKey` at line 1 column 22"},
      {R"({"legacyPublicKey":"","publicKey":")" + kNodeKey + R"("})",
       "bad mkey: key: " + kNodeKey + " at line 1 column 108"},
      {R"(["",""])", "invalid type: sequence, expected struct OverTLSPublicKeyResponse at line 1 column 0"},
  };
  // One loop serves both outcomes: the error text is compared first, and the values are looked at
  // only for rows that read.
  for (const Case& c : key_cases) {
    SCOPED_TRACE(c.text);
    auto keys = read_server_keys(c.text);
    EXPECT_EQ(error_of(keys), c.error);
    if (keys.ok()) {
      EXPECT_TRUE(keys->legacy_public_key.is_zero());
      EXPECT_EQ(keys->public_key.text(), mkey);
    }
  }

  // A number written with an exponent is a floating point value even when it is whole, so 1e3 is
  // refused and quoted as 1000.0. 9223372036854775808 is one more than the largest i64.
  const Case register_cases[] = {
      {"{}", ""},
      {R"({"Extra":{"deep":[[[{}]]]},"User":{"Created":""},"Login":{}})", ""},
      {R"({"MachineAuthorized":true,"MachineAuthorized":true})",
       "duplicate field `MachineAuthorized` at line 1 column 45"},
      {R"({"User":{"Created":null}})", "invalid type: unit value, expected a string at line 1 column 23"},
      {R"({"User":{"ID":1e3}})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 17"},
      {R"({"User":{"ID":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {R"({"Login":[]})", "invalid type: sequence, expected struct Login at line 1 column 9"},
      {"[]", "invalid type: sequence, expected struct RegisterResponse at line 1 column 0"},
  };
  for (const Case& c : register_cases) {
    SCOPED_TRACE(c.text);
    auto reg = read_register_response(c.text);
    EXPECT_EQ(error_of(reg), c.error);
    if (reg.ok()) {
      // The rows that read carry only unknown members, empty records or an empty time, so the
      // result must equal a default response.
      EXPECT_EQ(*reg, RegisterResponse{});
    }
  }
  auto reg = read_register_response(
      R"({"User":{"ID":-1,"DisplayName":"D"},"MachineAuthorized":true,"AuthURL":"https://x/a"})");
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->user.id, -1);
  EXPECT_TRUE(reg->machine_authorized);
  EXPECT_EQ(reg->auth_url, "https://x/a");
}

}  // namespace
}  // namespace pemvo::control
