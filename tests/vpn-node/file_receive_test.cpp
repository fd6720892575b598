// The node's end of the file drop: the PeerAPI acceptor's verdicts and the
// facts the status report shows.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async.h"
#include "base/fs.h"
#include "control/records.h"
#include "filedrop/receiver.h"
#include "test_support/process.h"
#include "vpn_node/file_receive.h"
#include "netstack/netstack.h"

namespace pemvo::vpn_node {
namespace {

namespace asio = boost::asio;

// A file that can't be read gives "<missing>", so a failed store shows up as a text mismatch in
// the expectation.
std::string read(const std::filesystem::path& p) { return base::read_file(p).value_or("<missing>"); }

// One connection as the stack hands it over, with the test's ends of it.
struct StackConnection {
  netstack::NetstackStream stream;
  // Dropping this sender is how the test ends the stream towards the node.
  base::Sender<netstack::StreamChunk> to_node;
  base::Receiver<netstack::StreamChunk> from_node;
};

// Crosses two channels: the node reads `in_rx` and writes `out_tx`, and the test keeps the
// opposite ends. `from` must be a valid address with a port, since the parse result is
// dereferenced; it is what the caller lookup judges.
StackConnection stack_connection(std::string_view from) {
  auto [in_tx, in_rx] = base::channel<netstack::StreamChunk>(64);
  auto [out_tx, out_rx] = base::channel<netstack::StreamChunk>(64);
  netstack::NetstackStream s;
  s.peer_addr = *base::parse_socket_address(from);
  s.read_rx = std::move(in_rx);
  s.write_tx = std::move(out_tx);
  s.poke = std::make_shared<base::Notify>();
  return StackConnection{std::move(s), std::move(in_tx), std::move(out_rx)};
}

// Sends `request` and closes the sending side; everything the node answered.
base::Task<std::string> exchange(StackConnection& c, std::string request) {
  netstack::StreamChunk chunk(request.begin(), request.end());
  (void)co_await c.to_node.send(std::move(chunk));
  // Replaces the only sender of this channel, so the node sees the end of the request. The loop
  // below ends once the node's own sender is gone, so `got` then holds the whole answer.
  c.to_node = {};
  std::string got;
  while (auto piece = co_await c.from_node.receive()) got.append(piece->begin(), piece->end());
  co_return got;
}

TEST(VpnFileReceive, AcceptedConnectionsAreJudgedOnceAndServed) {
  test_support::TempDir dir;
  auto receiver = *filedrop::filedrop_receiver_new(dir / "inbox");
  control::MapResponse map;
  map.node.emplace();
  map.node->user = 5;
  map.node->capabilities = {std::string(control::kFileSharingCapability)};
  control::Node peer;
  peer.user = 5;
  peer.stable_id = "nPeer";
  peer.name = "laptop.example.";
  peer.addresses = {"100.64.0.2/32"};
  map.peers = {peer};
  // The lookup holds `current` by reference, so the running accept task sees the map once the
  // pointer is set. Both are declared before the run time and so outlive it.
  const control::MapResponse* current = nullptr;
  PeerApiCallerLookup lookup = [&](const base::IpAddress& ip) { return resolve_peerapi_caller(current, ip); };

  base::Runtime rt(2);
  auto answers = rt.block_on([&]() -> base::Task<std::vector<std::string>> {
    auto [accepted_tx, accepted_rx] = base::channel<netstack::NetstackStream>(16);
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, peerapi_accept_task(std::move(accepted_rx), lookup, receiver), asio::detached);
    std::vector<std::string> out;
    const std::string put = "PUT /v0/put/hi.txt HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\nhi";
    auto early = stack_connection("100.64.0.2:40000");
    (void)co_await accepted_tx.send(std::move(early.stream));
    out.push_back(co_await exchange(early, put));
    // Set only after the early answer was read to its end, so that connection was judged without a
    // map.
    current = &map;
    auto known = stack_connection("100.64.0.2:40001");
    auto stranger = stack_connection("100.64.0.9:40002");
    (void)co_await accepted_tx.send(std::move(known.stream));
    (void)co_await accepted_tx.send(std::move(stranger.stream));
    out.push_back(co_await exchange(known, put));
    out.push_back(co_await exchange(stranger, put));
    co_return out;
  }());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_NE(answers[0].find("403 Forbidden"), std::string::npos);
  EXPECT_TRUE(answers[0].ends_with("這台還沒拿到 netmap\n")) << answers[0];
  EXPECT_NE(answers[1].find("200 OK"), std::string::npos) << answers[1];
  EXPECT_TRUE(answers[2].ends_with("100.64.0.9 不在這台看得到的節點裡\n")) << answers[2];
  EXPECT_EQ(read(dir / "inbox" / "hi.txt"), "hi");
  const auto facts = filedrop_facts(*receiver, 41641);
  EXPECT_EQ(facts.folder, dir / "inbox");
  EXPECT_EQ(facts.peerapi_port, 41641);
  // Three identical PUTs were sent, so a count of one shows that the two refused ones left no
  // waiting file.
  EXPECT_EQ(facts.waiting_files, 1u);
}

}  // namespace
}  // namespace pemvo::vpn_node
