// Request bodies, byte for byte.
#include <gtest/gtest.h>

#include "control/wire.h"

namespace pemvo::control {
namespace {

// One repeated byte makes the expected hex easy to build: 0xab becomes "ab" 32 times.
KeyBytes filled(uint8_t b) {
  KeyBytes k;
  k.fill(b);
  return k;
}

// Builds the agent's own host record with or without services. Services is not a member of
// Hostinfo, so it goes into extra, the place where unknown received members are kept too.
Hostinfo own_hostinfo(bool with_services) {
  Hostinfo h;
  h.ipn_version = "pemvo-agent-0.1.0";
  h.os = "windows";
  h.hostname = "pc-1";
  if (with_services) {
    h.extra["Services"] = services_value({{"peerapi4", 41642}, {"peerapi6", 41642}});
  }
  return h;
}

TEST(Writers, NodeHostinfo) {
  // Unset members are left out, with one exception: Container is written as null. Extra keys
  // follow the named members.
  EXPECT_EQ(write_hostinfo(own_hostinfo(true)),
            R"({"IPNVersion":"pemvo-agent-0.1.0","OS":"windows","Hostname":"pc-1",)"
            R"("Container":null,"Services":[{"Port":41642,"Proto":"peerapi4"},)"
            R"({"Port":41642,"Proto":"peerapi6"}]})");
  EXPECT_EQ(write_hostinfo(own_hostinfo(false)),
            R"({"IPNVersion":"pemvo-agent-0.1.0","OS":"windows","Hostname":"pc-1",)"
            R"("Container":null})");
  // A missing host record is written as the JSON word null, not as an empty object.
  EXPECT_EQ(write_hostinfo(std::nullopt), "null");

  Hostinfo all;
  all.ipn_version = "v";
  all.os = "o";
  all.os_version = "ov";
  // A newline and a quote, to check escaping. In the raw string below, each is expected as a
  // backslash and a letter or quote.
  all.hostname = "h\n\"";
  all.routable_ips = {"10.0.0.0/8"};
  all.request_tags = {"tag:x"};
  all.shields_up = true;
  all.machine = "m";
  // An explicit false must be written as false, since an unset Container gives null.
  all.container = false;
  EXPECT_EQ(write_hostinfo(all),
            R"({"IPNVersion":"v","OS":"o","OSVersion":"ov","Hostname":"h\n\"",)"
            R"("RoutableIPs":["10.0.0.0/8"],"RequestTags":["tag:x"],"ShieldsUp":true,)"
            R"("Machine":"m","Container":false})");
}

TEST(Writers, ReceivedHostinfoComesBackWithItsExtraKeysInByteOrder) {
  auto node = parse_record<Node>(
      R"({"Hostinfo":{"zeta":{"b":1,"a":[1.5,-2,18446744073709551615]},"OS":"linux",)"
      R"("Zeta":null,"zeta":{"b":2,"a":"later"},"Container":true}})");
  ASSERT_TRUE(node.ok()) << node.error().message();
  // The named members come first in declared order, then the extra keys in byte order, so "Zeta"
  // precedes "zeta". The second "zeta" has replaced the first completely, and its inner keys are
  // sorted as well.
  EXPECT_EQ(write_hostinfo(node->hostinfo),
            R"({"OS":"linux","Container":true,"Zeta":null,"zeta":{"a":"later","b":2}})");
  // 18446744073709551615 is the largest unsigned 64-bit value. It comes back digit for digit,
  // which a detour through a double would not allow.
  auto exact = parse_record<Node>(R"({"Hostinfo":{"n":[1.5,-2,18446744073709551615]}})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(write_hostinfo(exact->hostinfo),
            R"({"Container":null,"n":[1.5,-2,18446744073709551615]})");
}

TEST(Writers, RegisterRequest) {
  RegisterNodeRequest req;
  req.version = 148;
  req.node_key.bytes = filled(0xab);
  req.hostinfo = own_hostinfo(false);
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  // Members left unset are still written: the old key as zeros, Auth and an absent Hostinfo as
  // null, and the expiry as the year-one text.
  EXPECT_EQ(write_register_request(req).value(),
            R"({"Version":148,"NodeKey":"nodekey:)" + ab + R"(","OldNodeKey":"nodekey:)" +
                std::string(64, '0') +
                R"(","Auth":null,"Expiry":"0001-01-01T00:00:00Z","Followup":"",)"
                R"("Hostinfo":{"IPNVersion":"pemvo-agent-0.1.0","OS":"windows",)"
                R"("Hostname":"pc-1","Container":null},"Ephemeral":false})");

  // The same request is changed and written again. Empty auth strings are omitted, so only AuthKey
  // appears.
  req.auth = RegisterAuth{"", "", "tskey-1"};
  req.hostinfo.reset();
  req.expiry.time = DateTime{2030, 1, 2, 3, 4, 5, 0, 0};
  req.ephemeral = true;
  EXPECT_EQ(write_register_request(req).value(),
            R"({"Version":148,"NodeKey":"nodekey:)" + ab + R"(","OldNodeKey":"nodekey:)" +
                std::string(64, '0') +
                R"(","Auth":{"AuthKey":"tskey-1"},"Expiry":"2030-01-02T03:04:05Z","Followup":"",)"
                R"("Hostinfo":null,"Ephemeral":true})");
  // An Auth that is present but has nothing in it gives {}, which differs from the null of an
  // absent one.
  req.auth = RegisterAuth{};
  EXPECT_NE(write_register_request(req).value().find(R"("Auth":{},)"), std::string::npos);

  // A time that cannot be written fails the whole body.
  for (DateTime bad : {DateTime{10000, 1, 1, 0, 0, 0, 0, 0}, DateTime{2030, 1, 1, 0, 0, 0, 0, 30}}) {
    // The rest of the request was written successfully just above, so the expiry alone causes the
    // failure: a five-digit year, then an offset of 30 seconds that hh:mm cannot express.
    req.expiry.time = bad;
    EXPECT_FALSE(write_register_request(req).ok());
  }
}

TEST(Writers, MapRequest) {
  MapPollRequest req;
  req.version = 148;
  req.compress = "zstd";
  req.keep_alive = true;
  req.stream = true;
  std::string zeros(64, '0');
  // Nothing but version, compression and two flags is set, so this also fixes the defaults: zero
  // keys in full, an empty endpoint list as [], and a missing host record as null.
  EXPECT_EQ(write_map_request(req).value(),
            R"({"Version":148,"Compress":"zstd","KeepAlive":true,"NodeKey":"nodekey:)" + zeros +
                R"(","DiscoKey":"discokey:)" + zeros +
                R"(","Endpoints":[],"Hostinfo":null,"MapSessionHandle":"","MapSessionSeq":0,)"
                R"("ReadOnly":false,"OmitPeers":false,"Stream":true})");
  // The initializer sets four bytes and leaves the rest zero; with the last byte set to 1 the
  // address is 2001:db8::1.
  std::array<uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  req.endpoints = {{base::IpAddress::v4(192, 0, 2, 1), 41641},
                   {base::IpAddress::v6(v6), 41641}};
  // IPv6 endpoints are written in brackets with the run of zeros shortened. Only this fragment is
  // checked, as the full body is covered above.
  EXPECT_NE(write_map_request(req).value().find(
                R"("Endpoints":["192.0.2.1:41641","[2001:db8::1]:41641"],)"),
            std::string::npos);
}

}  // namespace
}  // namespace pemvo::control
