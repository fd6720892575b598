/*
 * Decides who may use a node's PeerAPI and how a sender is identified. resolve_peerapi_caller
 * takes the node's own record, the visible peers and the caller's address, and gives either a
 * FiledropSender or the text of the refusal. The tables build control::Node records with small
 * helpers and compare the whole verdict, wording included. filedrop_sender_of and the announced
 * service list are checked on their own.
 */
#include "filedrop/access.h"

#include <gtest/gtest.h>

namespace pemvo::filedrop {
namespace {

// The fixed stable id and name make the accepted sender {"nPeer-1", "laptop"} in each row; user,
// address and tags are what the verdict turns on.
control::Node node(std::int64_t user, std::string address, std::vector<std::string> tags = {}) {
  control::Node n;
  n.id = 7;
  n.stable_id = "nPeer-1";
  n.name = "laptop.user.example.";
  n.user = user;
  n.addresses = {std::move(address)};
  n.tags = std::move(tags);
  return n;
}

// Takes and returns the node by value, so it can wrap node() inside a table row. The capability
// may stand in this list or in the map below.
control::Node with_cap_list(control::Node n) {
  n.capabilities.push_back(std::string(control::kFileSharingCapability));
  return n;
}
control::Node with_cap_map(control::Node n) {
  // The key alone grants the capability; its value is empty.
  n.cap_map[std::string(control::kFileSharingCapability)] = {};
  return n;
}

const base::IpAddress kPeerIp = *base::parse_ip_address("100.64.0.2");

TEST(FiledropAccess, CallerVerdicts) {
  const std::string kNoCap = "這台沒有開放 Filedrop（伺服器沒有給 file-sharing 能力）";
  const std::string kTagged = "帶標籤的裝置不能用 Filedrop：只能在同一個使用者自己的裝置之間傳";
  const std::string kOtherUser = "Filedrop 只能傳給同一個使用者自己的裝置";
  const FiledropSender kOk{"nPeer-1", "laptop"};
  struct Case {
    const char* what;
    control::Node self;
    control::Node peer;
    CallerVerdict verdict;
  };
  // The address must match one of the peers, and the capability must be this node's own. User 0 on
  // both sides does not count as the same user, although the numbers are equal.
  const Case cases[] = {
      {"cap in Capabilities", with_cap_list(node(1, "100.64.0.1/32")), node(1, "100.64.0.2/32"), kOk},
      {"cap in CapMap", with_cap_map(node(1, "100.64.0.1/32")), node(1, "100.64.0.2/32"), kOk},
      {"no cap here (peer's cap does not count)", node(1, "100.64.0.1/32"),
       with_cap_list(node(1, "100.64.0.2/32")), kNoCap},
      {"this node tagged", with_cap_list(node(1, "100.64.0.1/32", {"tag:x"})), node(1, "100.64.0.2/32"), kTagged},
      {"caller tagged", with_cap_list(node(1, "100.64.0.1/32")), node(1, "100.64.0.2/32", {"tag:x"}), kTagged},
      {"both user 0", with_cap_list(node(0, "100.64.0.1/32")), node(0, "100.64.0.2/32"), kOtherUser},
      {"other user", with_cap_list(node(1, "100.64.0.1/32")), node(2, "100.64.0.2/32"), kOtherUser},
      {"unknown address", with_cap_list(node(1, "100.64.0.1/32")), node(1, "100.64.0.9/32"),
       std::string("100.64.0.2 不在這台看得到的節點裡")},
  };
  for (const Case& c : cases) {
    const control::Node peers[] = {c.peer};
    EXPECT_EQ(resolve_peerapi_caller(&c.self, peers, kPeerIp), c.verdict) << c.what;
  }
  // A null self stands for a node that has no map yet, and it is refused before the peers matter.
  EXPECT_EQ(resolve_peerapi_caller(nullptr, {}, kPeerIp), CallerVerdict(std::string("這台還沒拿到 netmap")));
}

TEST(FiledropAccess, MatchesIpv6AddressesByValue) {
  const control::Node self = with_cap_list(node(1, "fd7a::1/128"));
  // "fd7a:0:0::2" and "fd7a::2" are two spellings of one address, so comparing text would miss it.
  // The first peer must be passed over.
  const control::Node peers[] = {node(1, "100.64.0.3/32"), node(1, "fd7a:0:0::2/128")};
  EXPECT_TRUE(std::holds_alternative<FiledropSender>(
      resolve_peerapi_caller(&self, peers, *base::parse_ip_address("fd7a::2"))));
}

TEST(FiledropAccess, SenderIdentity) {
  struct Case {
    std::string stable_id;
    std::int64_t id;
    std::string name;
    std::string hostname;
    FiledropSender want;
  };
  // The name is cut at the first dot, and an empty first part falls back to the hostname.
  // Characters unfit for a file name turn into one "_" each, so "é" gives one although it has two
  // bytes. Without a stable id, "n" and the number are used: n42.
  const Case cases[] = {
      {"nAbC-1", 1, "laptop.x.example.", "h", {"nAbC-1", "laptop"}},
      {"n/é:1", 1, "laptop", "h", {"n___1", "laptop"}},
      {"", 42, "", "desk", {"n42", "desk"}},
      {"s", 1, ".odd", "desk", {"s", "desk"}},
  };
  for (const Case& c : cases) {
    control::Node n;
    n.stable_id = c.stable_id;
    n.id = c.id;
    n.name = c.name;
    n.hostinfo.hostname = c.hostname;
    EXPECT_EQ(filedrop_sender_of(n), c.want) << c.stable_id;
  }
}

TEST(FiledropAccess, AnnouncesBothServices) {
  EXPECT_EQ(peerapi_services(41641).dump(),
            R"([{"Port":41641,"Proto":"peerapi4"},{"Port":41641,"Proto":"peerapi6"}])");
  EXPECT_EQ(control::kFileSharingCapability.size(), 38u);
}

}  // namespace
}  // namespace pemvo::filedrop
