// The node's local channel, server side, over a fake node: request reading,
// peer lookups, the status report, and whole exchanges with the real
// `vpn ping` / `vpn status` commands and with raw clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "base/cancel.h"
#include "control/records.h"
#include "fake_node.h"
#include "platform/local_channel.h"
#include "test_support/process.h"
#include "vpn_node/instance.h"
#include "vpn_node/ipc.h"
#include "vpn_node/ipc_server.h"
#include "vpn_node/ipc_status.h"

namespace pemvo::vpn_node {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;
using testing::FakeNode;
using testing::peer_node;

// The process id and the counter make each path differ, within one run and between runs side by
// side. The channel name is a hash of this path, so each server gets a channel of its own.
Path server_key(const std::string& tag) {
  static std::atomic<int> n{0};
  return Path("/tmp/vpn-ipc-server-test-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(n++));
}

// Two peers the lookups and exchanges use.
std::shared_ptr<control::MapResponse> two_peer_map() {
  auto map = std::make_shared<control::MapResponse>();
  control::Node self = peer_node("me.tail.example.", {"100.64.0.1/32", "fd7a::1/128"});
  self.user = 7;
  map->node = self;
  // The IPv6 address and the IPv6 service come first on purpose: a lookup that took the first
  // entry instead of looking for IPv4 would give the wrong address or port.
  control::Node nas = peer_node("NAS.tail.example.", {"fd7a::2/128", "100.64.0.2/32"});
  nas.user = 7;
  // Tests that give this peer a direct path build a key with the same first byte, since direct
  // paths are looked up by node key.
  nas.key.bytes[0] = 0x22;
  nas.hostinfo.extra["Services"] = control::services_value({{"peerapi6", 5000}, {"peerapi4", 4000}});
  // Has no IPv4 address at all, so it can be found for a file but not for a ping.
  control::Node v6 = peer_node("v6only.tail.example.", {"fd7a::3/128"});
  v6.user = 7;
  v6.hostinfo.extra["Services"] = control::services_value({{"peerapi6", 6000}});
  map->peers = {nas, v6};
  return map;
}

// Each accepted line is parsed and written back, so the second column is the normal form: fixed
// field order, unknown fields dropped, and the array form turned into an object. A wrongly typed
// `peer` does no harm to `file_dir`, which has no such field.
TEST(VpnIpcRequest, ReadForms) {
  const std::pair<std::string, std::string> accepted[] = {
      {R"({"cmd":"status"})", R"({"cmd":"status"})"},
      {R"( {"count":3,"x":[1,{"y":2}],"peer":"nas","cmd":"ping"} )", R"({"cmd":"ping","peer":"nas","count":3})"},
      {R"(["ping","nas",0])", R"({"cmd":"ping","peer":"nas","count":0})"},
      {R"({"cmd":"ping","peer":"a","count":4294967295})", R"({"cmd":"ping","peer":"a","count":4294967295})"},
      {R"(["file_send","nas"])", R"({"cmd":"file_send","peer":"nas"})"},
      {R"({"cmd":"file_dir","peer":1})", R"({"cmd":"file_dir"})"},
      // 128 levels with the outer object.
      {R"({"cmd":"status","x":)" + std::string(127, '[') + std::string(127, ']') + "}", R"({"cmd":"status"})"},
  };
  for (const auto& [line, written] : accepted) {
    auto r = parse_ipc_request(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.error().report();
    EXPECT_EQ(write_ipc_request(*r), written) << line;
  }
  // Several lines sit just past an accepted one: 4294967296 is one more than a 32-bit count holds,
  // and 128 brackets plus the outer object make 129 levels where 128 pass. A repeated field is
  // refused even when both values agree.
  const std::string refused[] = {
      "",
      R"({"cmd":"reboot"})",
      R"({"peer":"nas","count":3})",
      R"({"cmd":"ping","peer":"nas"})",
      R"({"cmd":"ping","peer":"nas","count":-1})",
      R"({"cmd":"ping","peer":"nas","count":4294967296})",
      R"({"cmd":"ping","peer":"nas","count":1.5})",
      R"({"cmd":"ping","peer":"a","peer":"b","count":1})",
      R"({"cmd":"status","cmd":"status"})",
      R"({"cmd":"status"} x)",
      R"(["ping","nas"])",
      R"({"cmd":"file_send"})",
      R"({"cmd":"status","x":)" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const auto& line : refused) EXPECT_FALSE(parse_ipc_request(line).ok()) << line;
}

TEST(VpnIpcPeers, PingAndFileLookups) {
  const auto map = two_peer_map();
  // An empty result means no target. Names match without regard to case or trailing dots, by first
  // label or in full, so "tail" finds nothing. A ping needs an IPv4 address, which rules out
  // "v6only" and the query "fd7a::2".
  const std::pair<const char*, const char*> ping[] = {
      {"nas", "nas 100.64.0.2"},      {"NAS.tail.example..", "nas 100.64.0.2"},
      {"100.64.0.2", "nas 100.64.0.2"}, {"nas:", ""},
      {"v6only", ""},                 {"fd7a::2", ""},
      {"tail", ""},
  };
  for (const auto& [query, want] : ping) {
    auto t = find_ping_target(*map, query);
    EXPECT_EQ(t ? t->short_name + " " + wg::to_string(t->address) : "", want) << query;
  }
  // Unlike the ping lookup, this one drops a trailing colon, so "NAS.:" finds the peer, and it
  // takes IPv6 addresses too.
  const std::pair<const char*, const char*> file[] = {
      {"NAS.:", "NAS.tail.example."}, {"nas.tail.example", "NAS.tail.example."},
      {"fd7a::2", "NAS.tail.example."}, {"v6only", "v6only.tail.example."},
      {"fd7a::3", "v6only.tail.example."}, {"ghost", ""},
  };
  for (const auto& [query, want] : file) {
    const auto* n = find_file_peer(*map, query);
    EXPECT_EQ(n ? n->name : "", want) << query;
  }
}

TEST(VpnIpcPeers, PeerApiPort) {
  // IPv4 wins whatever the order, and IPv6 is used only when no IPv4 entry is there. An entry with
  // port -1 is skipped, so the next one gives 4001, while a readable port 0 settles the answer as
  // none even though peerapi6 offers 5000. An object in place of the list gives none.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {R"([{"Proto":"peerapi6","Port":5000},{"Proto":"peerapi4","Port":4000}])", 4000},
      {R"([{"Proto":"peerapi6","Port":5000}])", 5000},
      {R"([{"Proto":"peerapi4","Port":-1},{"Proto":"peerapi4","Port":4001}])", 4001},
      {R"([{"Proto":"peerapi4","Port":0},{"Proto":"peerapi6","Port":5000}])", std::nullopt},
      {R"([{"Proto":"peerapi4","Port":70000}])", std::nullopt},
      {R"([{"Proto":"tcp","Port":22}])", std::nullopt},
      {R"({"Proto":"peerapi4","Port":4000})", std::nullopt},
  };
  for (const auto& [services, want] : cases) {
    control::Node n;
    n.hostinfo.extra["Services"] = control::JsonValue::parse(services);
    EXPECT_EQ(peer_peerapi_port(n), want) << services;
  }
  // A peer that announces no services at all has no port either.
  EXPECT_EQ(peer_peerapi_port(control::Node{}), std::nullopt);
}

TEST(VpnStatus, ControlLayer) {
  control::MapResponse map;
  map.node = peer_node("me.tail.example.", {"100.64.0.1/32", "fd7a::1/128"});
  map.node->expired = true;
  control::Node router = peer_node("gw.tail.example", {"100.64.0.5/32"}, {"100.64.0.5/32", "0.0.0.0/0"});
  router.hostinfo.os = "linux";
  router.online = true;
  router.primary_routes = {"192.168.1.0/24", "10.0.0.0/8"};
  router.tags = {"tag:gw", "tag:lab"};
  control::Node bare = peer_node("bare", {});
  bare.online = false;
  bare.hostinfo.os = "視窗";
  // A peer sets its own OS and tags: none of it may start a line or reach
  // the terminal as a control sequence.
  control::Node evil = peer_node("evil.tail.example", {"100.64.0.6/32"});
  // The literal is split after \0 because "\00" would be read as one octal escape and lose the
  // digit. The s suffix keeps the bytes after the NUL. With control bytes removed, "x0[2J" is
  // left.
  evil.hostinfo.os = "x\n\0" "0\n\x1b[2J"s;
  evil.tags = {"tag:a\r\nb", "\x1b]0;t\x07"};
  // The peers go in as gw, evil, bare and the report lists bare, evil, gw, so the expected text
  // also fixes the sorting by name.
  map.peers = {router, evil, bare};
  map.dns_config.emplace();
  map.dns_config->routes["corp.example"] = {};
  map.dns_config->routes["a.example"] = {};
  const std::string want =
      "這台：me.tail.example（100.64.0.1/32, fd7a::1/128）\n"
      "  金鑰已到期：重新執行 `pemvo-agent vpn up` 登入\n"
      "看得到的節點（3）：\n"
      "                   bare                 視窗     離線\n"
      "  100.64.0.6       evil                 x0[2J  —  tag:ab,]0;t\n"
      "  100.64.0.5       gw                   linux  上線  轉送 192.168.1.0/24, 10.0.0.0/8 · exit node · "
      "tag:gw,tag:lab\n"
      "DNS：裝置原本的；分流 a.example, corp.example\n";
  const std::string got = format_status(map);
  EXPECT_EQ(got, want);
  // The cast matters where char is signed: the bytes of the Chinese text would be negative there
  // and fail the comparison.
  for (char c : got) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);

  // Without an own node record the report leaves out the line about this device, and without peers
  // it explains why the list may be empty.
  control::MapResponse empty;
  empty.dns_config.emplace();
  empty.dns_config->resolvers = {{"100.100.100.100"}, {"1.1.1.1"}};
  EXPECT_EQ(format_status(empty),
            "看得到的節點：沒有（存取政策沒有允許任何往來，或 tailnet 裡只有這台）\n"
            "DNS：100.100.100.100, 1.1.1.1\n");
}

TEST(VpnStatus, DataLayer) {
  // The unit is chosen before rounding: 1048575 is still below 1 MiB, so it is divided by 1024 and
  // 1023.999 prints as 1024.0 KiB. MiB is the largest unit, so 5 GiB prints as 5120.0 MiB.
  const std::pair<uint64_t, const char*> amounts[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"}, {5ull << 30, "5120.0 MiB"},
  };
  for (const auto& [bytes, text] : amounts) EXPECT_EQ(format_data_amount(bytes), text) << bytes;

  // With no map, counters, file drop or peer statistics, the relay line is the whole report.
  FakeNode bare;
  bare.derp = false;
  EXPECT_EQ(format_dataplane_status(bare), "資料面：DERP 中繼重連中\n");

  FakeNode node;
  auto map = std::make_shared<control::MapResponse>();
  map->peers = {peer_node("nas.tail.example.", {"100.64.0.2/32"})};
  node.map = map;
  // The five values are different so that a swapped pair would show: the UDP port, then sent and
  // received directly, then sent and received through the relay.
  node.mesh = MeshCounters{41641, 10, 11, 12, 13};
  node.drop = FiledropFacts{"/var/drop", 4000, 2};
  // The handshake age is cut to whole seconds, not rounded: 12900 ms prints as 12. The 1536 bytes
  // sent print as 1.5 KiB.
  wg::PeerStats nas{"nas.tail.example.", {}, 1536, 5ull << 30, std::chrono::milliseconds(12900)};
  nas.node_key[0] = 0x22;
  // The escape byte must not reach the terminal; it is removed and the name shortened at the dot,
  // which leaves "gw".
  wg::PeerStats gw{"gw\x1b.x", {}, 1, 2, std::chrono::seconds(3)};
  // A peer with no handshake and no traffic gets no line in the report.
  wg::PeerStats idle{"idle", {}, 0, 0, std::nullopt};
  node.stats = {nas, idle, gw};
  control::KeyBytes nas_key{};
  nas_key[0] = 0x22;
  // Only nas has an entry here, so gw is reported as reached through the relay.
  node.direct[nas_key] = base::SocketAddress{wg::IpAddr::v4(192, 0, 2, 7), 41641};
  EXPECT_EQ(format_dataplane_status(node),
            "看得到的節點（1）：\n"
            "  100.64.0.2       nas                         —\n"
            "資料面：已連上 DERP 中繼\n"
            "  直連 UDP 埠 41641 · 封包：直連送 10／收 11、中繼送 12／收 13\n"
            "Filedrop：收檔中（PeerAPI 埠 4000，存在 /var/drop）· 2 個檔案等著取出：pemvo-agent vpn file get <資料夾>\n"
            "  gw                   經 DERP 中繼 · 握手 3 秒前 · 送 1 B · 收 2 B\n"
            "  nas                  直連 192.0.2.7:41641 · 握手 12 秒前 · 送 1.5 KiB · 收 5120.0 MiB\n");
  // With nothing waiting, the line drops the count and the hint on how to fetch files.
  node.drop->waiting_files = 0;
  EXPECT_NE(format_dataplane_status(node).find("）· 沒有等著取出的檔案\n"), std::string::npos);
}

// The channel server of a fake node with shortened waits.
class ServedNode : public testing::ServedNode {
 public:
  explicit ServedNode(std::shared_ptr<FakeNode> node)
      : testing::ServedNode(server_key("served"), std::move(node), fast_timing()) {
    EXPECT_TRUE(ok());
  }
  // A cancelled server must end without an error. The base destructor calls `stop()` once more,
  // which does nothing new because the thread is already joined.
  ~ServedNode() { EXPECT_TRUE(stop().ok()); }
  // The 300 ms line wait bounds how long a silent client is kept, and 100 ms is the price of each
  // unanswered ping. Zero spacing lets the case of 100 pings run without pauses.
  static IpcServerTiming fast_timing() {
    IpcServerTiming t;
    t.request_line = std::chrono::milliseconds(300);
    t.ping_wait = std::chrono::milliseconds(100);
    t.ping_spacing = std::chrono::milliseconds(0);
    t.file_dial = std::chrono::milliseconds(2000);
    return t;
  }
};

// Runs the real agent program and waits for its output. With `other_user` it is started through
// setpriv as user and group 65534 with no extra groups, which the caller must be allowed to do.
test_support::CommandOutput agent(std::vector<std::string> args, bool other_user = false) {
  std::vector<std::string> argv;
  if (other_user) argv = {"setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  argv.push_back(PEMVO_AGENT_EXE);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run_command(argv);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : test_support::CommandOutput{};
}

std::shared_ptr<FakeNode> pingable_node() {
  auto node = std::make_shared<FakeNode>();
  node->map = two_peer_map();
  node->own = {wg::IpAddr::v4(100, 64, 0, 1)};
  return node;
}

TEST(VpnChannel, PingThroughTheCommand) {
  struct Case {
    const char* name;
    FakeNode::Echo echo;
    std::string peer;
    std::string count;
    int exit_code;
    std::string last_line;
    int echo_requests;
  };
  // The exit code is 0 when replies came, 1 when none did and 2 on an error. A failed send ends
  // the run at once, hence one request for a count of 2. The count is held between 1 and 100, so 0
  // sends one and 150 sends 100.
  const Case cases[] = {
      {"answered", FakeNode::Echo::answer, "NAS.", "3", 0, "3/3 有回應，最快", 3},
      {"silent", FakeNode::Echo::silent, "nas", "2", 1, "2 個都沒有回應", 2},
      {"unknown", FakeNode::Echo::answer, "ghost", "2", 2,
       "錯誤：找不到「ghost」：不在看得到的節點裡（名稱打錯，或存取政策沒有允許）", 0},
      {"send fails", FakeNode::Echo::fail, "nas", "2", 2, "錯誤：送不出去", 1},
      {"count 0 sends one", FakeNode::Echo::answer, "nas", "0", 0, "1/1 有回應", 1},
      {"count 150 sends 100", FakeNode::Echo::answer, "100.64.0.2", "150", 0, "100/100 有回應", 100},
  };
  for (const auto& c : cases) {
    auto node = pingable_node();
    node->echo = c.echo;
    ServedNode served(node);
    auto out = agent({"vpn", "ping", c.peer, "-c", c.count, "--state", served.key().string()});
    EXPECT_EQ(out.exit_code, c.exit_code) << c.name << "\n" << out.out << out.err;
    // The search starts at the second last character to step over the final line feed. For
    // "a\nbc\n" it starts at 3, finds the feed at 1 and gives "bc\n". With a single line, npos + 1
    // wraps to 0 and the whole output is taken.
    const auto last = out.out.substr(out.out.rfind('\n', out.out.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with(c.last_line)) << c.name << ": " << out.out;
    EXPECT_EQ(node->echo_requests.load(), c.echo_requests) << c.name;
  }
  auto node = pingable_node();
  node->echo = FakeNode::Echo::silent;
  ServedNode served(node);
  auto out = agent({"vpn", "ping", "nas", "-c", "1", "--state", served.key().string()});
  EXPECT_EQ(out.out, "nas（100.64.0.2）逾時：seq=1（對方離線、還沒跑資料面，或存取政策擋了 ICMP）\n1 個都沒有回應\n");

  // Each reply line names the path the peer is reached by now.
  for (bool direct : {false, true}) {
    auto n = pingable_node();
    control::KeyBytes nas_key{};
    nas_key[0] = 0x22;
    if (direct) n->direct[nas_key] = base::SocketAddress{wg::IpAddr::v4(192, 0, 2, 7), 41641};
    ServedNode s(n);
    auto r = agent({"vpn", "ping", "nas", "-c", "1", "--state", s.key().string()});
    const std::string path = direct ? "ms，直連 192.0.2.7:41641\n" : "ms，經 DERP 中繼\n";
    // A result of 0 from `rfind` with start 0 means the output begins with this text. The time
    // differs from run to run, so only the parts around it are compared.
    EXPECT_EQ(r.out.rfind("nas（100.64.0.2）回應：seq=1 時間=", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(path), std::string::npos) << r.out;
  }
}

TEST(VpnChannel, StatusThroughTheCommand) {
  auto node = pingable_node();
  node->mesh = MeshCounters{1, 2, 3, 4, 5};
  ServedNode served(node);
  auto out = agent({"vpn", "status", "--state", served.key().string(), "--server", "http://127.0.0.1:9"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The report is built here from the same node, so equal text shows that the command passed on
  // the node's answer unchanged.
  EXPECT_EQ(out.out, format_dataplane_status(*node));
}

TEST(VpnChannel, AnotherUserGetsNoChannel) {
  // Only root can switch to another user, so the test is skipped for others instead of failing.
  if (::geteuid() != 0 || !test_support::have_program("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  auto node = pingable_node();
  ServedNode served(node);
  auto ping = agent({"vpn", "ping", "nas", "--state", served.key().string()}, true);
  EXPECT_NE(ping.exit_code, 0);
  EXPECT_NE(ping.err.find("這台沒有在跑 `pemvo-agent vpn up`：先啟動它（資料面在那個程序裡）"), std::string::npos)
      << ping.err;
  // The command must fail before any request reaches the node, so no echo may have been sent.
  EXPECT_EQ(node->echo_requests.load(), 0);
  // `vpn status` turns to its one-shot mode instead of the node's report.
  auto status = agent({"vpn", "status", "--state", served.key().string(), "--server", "http://127.0.0.1:9"}, true);
  // Each report of a node has a line with this word, whether the relay is connected or not, so its
  // absence shows that the node did not answer.
  EXPECT_EQ(status.out.find("資料面"), std::string::npos) << status.out;
}

// A raw client: sends `bytes` (then ends its stream when `end` is set),
// then reads until the server closes (or `wait` passes) and returns what
// came.
std::string raw_exchange(const Path& key, const std::string& bytes, std::chrono::milliseconds wait,
                         bool end = false) {
  auto c = platform::connect_local_channel(*vpn_channel_path(key));
  EXPECT_EQ(c.kind, platform::LocalChannelConnect::Kind::connected);
  if (c.kind != platform::LocalChannelConnect::Kind::connected) return "<none>";
  const int fd = c.fd;
  // With nothing to send, the loop below never asks for POLLOUT and so never reaches its own
  // shutdown; the stream has to be ended here.
  if (end && bytes.empty()) ::shutdown(fd, SHUT_WR);
  size_t sent = 0;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    // POLLOUT is asked for only while bytes are left. A socket with room is writable at once, so
    // asking for it longer would make the loop spin instead of waiting for the answer.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 50);
    if (p.revents & POLLOUT) {
      // The server may close while bytes are still going out; without MSG_NOSIGNAL that would
      // raise SIGPIPE and end the test program.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      // After a real send error the rest counts as sent, so the loop stops writing but still
      // collects what the server answered.
      if (n < 0 && errno != EAGAIN) sent = bytes.size();
      if (end && sent == bytes.size()) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      // An error such as a reset counts as closed too, since a server may close with unread bytes
      // pending. EAGAIN only means nothing has come yet.
      if (n == 0 || (n < 0 && errno != EAGAIN)) closed = true;
    }
  }
  ::close(fd);
  // The mark keeps a timeout apart from a close without an answer, so a test that expects "" fails
  // if the server merely stays silent.
  return closed ? got : got + "<open>";
}

TEST(VpnChannel, UnreadableRequestsAreClosedUnanswered) {
  auto node = pingable_node();
  ServedNode served(node);
  // The silent client never ends its stream, so only the server's own wait for the request line
  // can close it. The last case is sound JSON but for the byte 0xff in the name.
  const std::pair<const char*, std::string> cases[] = {
      {"silent", ""},
      {"1 MiB without a line feed", std::string(1 << 20, 'x')},
      {"not JSON", "hello\n"},
      {"not UTF-8", "{\"cmd\":\"ping\",\"peer\":\"\xff\",\"count\":1}\n"},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_EQ(raw_exchange(served.key(), bytes, std::chrono::seconds(20)), "") << name;
  }
  EXPECT_EQ(node->echo_requests.load(), 0);
}

TEST(VpnChannel, ARequestLineThatEndsWithTheStreamIsAnswered) {
  auto node = pingable_node();
  ServedNode served(node);
  // The request has no line feed; ending the stream completes the line. The answer is the text,
  // then a NUL, the exit code 2 and a line feed.
  EXPECT_EQ(raw_exchange(served.key(), "{\"cmd\":\"file_dir\"}", std::chrono::seconds(20), true),
            "錯誤：這台的 `vpn up` 沒有開 Filedrop（用了 --no-filedrop）\n" + std::string(1, '\0') + "2\n");
  // The empty line the end of the stream gives is no request.
  EXPECT_EQ(raw_exchange(served.key(), "", std::chrono::seconds(20), true), "");
}

TEST(VpnChannel, FileDirAndFileSendRefusals) {
  auto node = pingable_node();
  ServedNode served(node);
  const auto dir = raw_exchange(served.key(), R"({"cmd":"file_dir"})" "\n", std::chrono::seconds(20));
  // The literal is split because "\02" would be one octal escape instead of a NUL followed by the
  // digit 2. The s suffix keeps the NUL inside the string.
  EXPECT_EQ(dir, "錯誤：這台的 `vpn up` 沒有開 Filedrop（用了 --no-filedrop）\n\0" "2\n"s);
  // The same server answers both requests, so the facts have to be read anew for each one. The
  // exit code after the NUL is now 0.
  node->drop = FiledropFacts{"/srv/drop", 4000, 0};
  EXPECT_EQ(raw_exchange(served.key(), R"({"cmd":"file_dir"})" "\n", std::chrono::seconds(20)), "/srv/drop\n\0" "0\n"s);

  struct Case {
    const char* name;
    std::function<void(FakeNode&)> setup;
    std::string peer;
    std::string reply;
  };
  // Each case spoils one condition of a node that could otherwise send. These replies are a bare
  // line without the NUL and exit code that end a `file_dir` answer.
  const Case cases[] = {
      {"no stack", [](FakeNode& n) { n.stack = false; }, "nas", "錯誤：這台的 `vpn up` 沒有開使用者空間 TCP\n"},
      {"unknown", [](FakeNode&) {}, "ghost",
       "錯誤：找不到「ghost」：不在看得到的節點裡（名稱打錯，或存取政策沒有允許）\n"},
      {"other owner",
       [](FakeNode& n) {
         // The map is shared as const, so a case changes a copy and puts that in its place. The
         // first peer is NAS.
         auto m = std::make_shared<control::MapResponse>(*n.map);
         m->peers[0].user = 8;
         n.map = m;
       },
       "nas", "錯誤：NAS 不是你自己的裝置（別的使用者或帶標籤）：Filedrop 只能傳給同一個使用者自己的裝置\n"},
      {"tagged self",
       [](FakeNode& n) {
         auto m = std::make_shared<control::MapResponse>(*n.map);
         // Both devices keep user 7 here: a tag on the node's own record is enough for the
         // refusal.
         m->node->tags = {"tag:x"};
         n.map = m;
       },
       "nas", "錯誤：NAS 不是你自己的裝置（別的使用者或帶標籤）：Filedrop 只能傳給同一個使用者自己的裝置\n"},
      {"no peerapi",
       [](FakeNode& n) {
         auto m = std::make_shared<control::MapResponse>(*n.map);
         m->peers[0].hostinfo.extra.clear();
         n.map = m;
       },
       "nas", "錯誤：NAS 沒有開 Filedrop（沒有宣告 PeerAPI：舊版用戶端，或那台關掉了收檔）\n"},
      {"offline",
       [](FakeNode& n) {
         auto m = std::make_shared<control::MapResponse>(*n.map);
         m->peers[0].online = false;
         n.map = m;
       },
       "nas", "錯誤：NAS 離線中\n"},
      {"dial fails", [](FakeNode& n) { n.dial_error = base::Error("VPN 已關閉"); }, "nas", "錯誤：VPN 已關閉\n"},
  };
  for (const auto& c : cases) {
    auto n = pingable_node();
    c.setup(*n);
    ServedNode s(n);
    const std::string line = R"({"cmd":"file_send","peer":")" + c.peer + "\"}\n";
    EXPECT_EQ(raw_exchange(s.key(), line, std::chrono::seconds(20)), c.reply) << c.name;
  }
}

// The client runs on a thread of its own while the test plays the peer, so both ends can wait for
// each other. Bytes go out to the peer, the sending side is closed, and the answer still has to
// come back.
TEST(VpnChannel, FileSendCarriesBytesBothWaysAfterOk) {
  auto node = pingable_node();
  ServedNode served(node);
  asio::io_context io;
  std::string first, echoed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pipe = co_await ipc_connect(served.key());
        if (!pipe) co_return;
        const std::string line = write_ipc_request(IpcFileSend{"NAS."}) + "\n";
        co_await asio::async_write(*pipe, asio::buffer(line), asio::use_awaitable);
        // The client waits for this line before sending any file bytes; bytes sent earlier would
        // cost it the ok.
        auto ok = co_await ipc_read_reply(*pipe);
        if (!ok.ok()) co_return;
        first = *ok;
        // The length 6 leaves out the NUL that ends the literal.
        co_await asio::async_write(*pipe, asio::buffer("PUT /x", 6), asio::use_awaitable);
        // Ends only the sending direction. The far end then sees its stream end, while this side
        // can still read the answer.
        pipe->shutdown(IpcPipe::shutdown_send);
        char buf[64];
        boost::system::error_code ec;
        for (;;) {
          const size_t n = co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
          // Appended before the error is looked at, since a read may give bytes together with the
          // end of the stream; with none, n is 0.
          echoed.append(buf, n);
          if (ec) break;
        }
      },
      asio::detached);
  std::thread client([&] { io.run(); });
  // The far end: what the client sent arrives, and an answer goes back.
  std::optional<testing::FarEnd> far;
  // The connection is made on the server's threads after the request arrives, so it is polled for,
  // up to 2000 times 5 ms or about 10 seconds.
  for (int i = 0; i < 2000 && !far; ++i) {
    far = node->take_far_end();
    if (!far) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(far);
  // The IPv4 address goes with the IPv4 port 4000, although the peer lists its IPv6 address and
  // port 5000 first.
  EXPECT_EQ(base::format_socket_address(far->remote), "100.64.0.2:4000");
  std::string got;
  while (auto chunk = far->written.receive_for(std::chrono::seconds(20))) got.append(chunk->begin(), chunk->end());
  EXPECT_EQ(got, "PUT /x");
  const std::string answer = "201 Created";
  EXPECT_EQ(far->reply.try_send(netstack::StreamChunk(answer.begin(), answer.end())), base::TrySend::Sent);
  { auto drop = std::move(far->reply); }
  // The reply sender had to go first: dropping it ends the client's read loop, and joining earlier
  // would wait forever. The two strings are written by that thread, so they are read only after
  // the join.
  client.join();
  EXPECT_EQ(first, "ok NAS 100.64.0.2:4000");
  EXPECT_EQ(echoed, answer);
}

TEST(VpnChannel, FileSendBytesBeforeOkGetNoOk) {
  auto node = pingable_node();
  ServedNode served(node);
  // The bytes after the line feed go out together with the request, before the client can have
  // seen an ok. The connection is then closed with nothing written, not even an error line.
  const std::string eager = R"({"cmd":"file_send","peer":"nas"})" "\nPUT /v0/put/x HTTP/1.1\r\n";
  EXPECT_EQ(raw_exchange(served.key(), eager, std::chrono::seconds(20)), "");
}

}  // namespace
}  // namespace pemvo::vpn_node
