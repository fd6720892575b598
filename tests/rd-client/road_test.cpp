// The connect road against the stand-in ID server (tests/fixtures/rd) and
// the stand-in relay, with shrunk waits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/async.h"
#include "rd_client/road.h"
#include "test_support/fixture_process.h"

namespace pemvo::rd_client {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

// The stand-in answers at once: a long punch wait keeps a loaded machine
// from sending a request twice (tests of silence shrink it).
ClientTiming fast_timing() {
  ClientTiming t;
  t.connect = 2s;
  t.answer = 300ms;
  t.punch_unit = 3s;
  t.direct_min = 300ms;
  t.direct_cap = 600ms;
  return t;
}

// A listening TCP socket of the test's own on 127.0.0.1.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The source ports of the connections waiting (tests running beside
  // this one may connect to a port they once had, so there can be others).
  std::set<int> accepted_ports() {
    std::set<int> ports;
    for (;;) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      const int c = ::accept(fd, reinterpret_cast<sockaddr*>(&a), &len);
      if (c < 0) return ports;
      ::close(c);
      ports.insert(ntohs(a.sin_port));
    }
  }
  // Whether a connection whose source port is `wanted` comes within
  // `limit`. The connecting side sees its connection up before the
  // handshake's last packet has put it in our queue, and on a loaded
  // machine that packet can trail.
  bool accepts(const std::function<bool(int)>& wanted, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (int p : accepted_ports()) {
        if (wanted(p)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd, POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(left.count()));
    }
  }
  bool accepts_from(int port) {
    return accepts([port](int p) { return p == port; });
  }
};

// One connection that nobody accepts, so that a listen(0) socket's next
// connect hangs.
int fill_backlog(const Listener& full) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(full.port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

int port_of(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

struct Road {
  base::Runtime rt;  // outlives the streams the road returns
  std::unique_ptr<FixtureProcess> id;
  std::unique_ptr<FixtureProcess> relay;
  ConnectOpts opts;

  Road() {
    auto s = FixtureProcess::start_rd("id_server.py");
    EXPECT_TRUE(s.ok());
    id = std::move(*s);
    auto r = FixtureProcess::start_rd("relay.py");
    EXPECT_TRUE(r.ok());
    relay = std::move(*r);
    opts.server = "127.0.0.1:" + std::to_string(id->ready()["port"].get<int>());
    opts.relay = "127.0.0.1:" + std::to_string(relay->ready()["port"].get<int>());
    opts.key = id->ready()["key"].get<std::string>();
    // No host here: relay requests are accepted without ordering one.
    EXPECT_TRUE(id->command({{"cmd", "relay_script"}, {"default", {{"do", "relay"}, {"order_host", false}}}}));
  }
  void punch(std::vector<Json> steps) { ASSERT_TRUE(id->command({{"cmd", "punch_script"}, {"steps", steps}})); }
  void relay_steps(std::vector<Json> steps) {
    ASSERT_TRUE(id->command({{"cmd", "relay_script"}, {"steps", steps}}));
  }
  RoadResult<PeerConnection> run(ClientTiming t = fast_timing()) {
    return rt.block_on(rendezvous_connect(opts, "123456789", t));
  }
  std::vector<Json> punch_requests() const {
    return id->all([](const Json& e) { return e.value("ev", "") == "punch_request"; });
  }
  // The count of requests seen once `n` have come (or 5 s passed): the
  // stand-in's events may trail the answers.
  size_t requests_after(size_t n) const {
    for (int i = 0; i < 500 && punch_requests().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return punch_requests().size();
  }
};

std::string outcome(RoadResult<PeerConnection>& r) {
  return r.ok() ? "route " + r->route : r.error().code + ": " + r.error().message;
}

TEST(RoadTexts, AddressesRelayAndUuid) {
  const std::pair<const char*, const char*> with_port[] = {
      {" host ", "host:21116"},      {"host:80", "host:80"},
      {"host:", "host:"},            {"[::1]", "[::1]:21116"},
      {"[::1]:80", "[::1]:80"},      {"::1", "[::1]:21116"},
      {"fe80::1:2", "[fe80::1:2]:21116"},
  };
  for (auto [in, out] : with_port) EXPECT_EQ(host_with_port(in, 21116), out) << in;

  const std::tuple<const char*, const char*, const char*> relays[] = {
      {"", "h.example:9000", "h.example"},
      {"", "[fe80::1]:9000", "[fe80::1]"},
      {"", "::1", "[::1]"},
      {" r.example ", "h.example", "r.example"},
      {"r.example:5000", "h.example", "r.example:5000"},
  };
  for (auto [relay, server, out] : relays) {
    ConnectOpts o;
    o.relay = relay;
    o.server = server;
    EXPECT_EQ(default_relay(o), out) << relay << " / " << server;
  }

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = random_uuid_text();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RoadTexts, DirectLimitGrowsWithTheAnswersDelay) {
  const ClientTiming t;
  using std::chrono::milliseconds;
  EXPECT_EQ(direct_limit(milliseconds(100), false, false, t), 1000ms);
  EXPECT_EQ(direct_limit(milliseconds(500), false, false, t), 3000ms);
  EXPECT_EQ(direct_limit(milliseconds(2000), false, false, t), 12000ms);
  EXPECT_EQ(direct_limit(milliseconds(3500), false, false, t), 18000ms);
  EXPECT_EQ(direct_limit(milliseconds(2000), true, false, t), 1000ms);
  EXPECT_EQ(direct_limit(milliseconds(2000), false, true, t), 1000ms);
}

TEST(RoadServer, RefusalsAndSilence) {
  Road road;
  struct Case {
    Json step;
    std::string expected;
  };
  const Case cases[] = {
      {{{"do", "fail"}, {"failure", 0}}, "id_not_exist: ID does not exist"},
      {{{"do", "fail"}, {"failure", 2}}, "offline: Remote desktop is offline"},
      {{{"do", "fail"}, {"failure", 3}}, "key_mismatch: Key mismatch"},
      {{{"do", "fail"}, {"failure", 4}}, "key_overuse: Key overuse"},
      {{{"do", "fail"}, {"failure", 1}}, "other: other punch hole failure"},
      {{{"do", "fail"}, {"failure", 0}, {"other_failure", "被停用"}}, "other: 被停用"},
  };
  for (const auto& c : cases) {
    road.punch({c.step});
    auto r = road.run();
    EXPECT_EQ(outcome(r), c.expected) << c.step.dump();
  }

  // Silence: three requests, then the timeout.
  const size_t before = road.requests_after(std::size(cases));
  EXPECT_EQ(before, std::size(cases));
  road.punch({{{"do", "silent"}}, {{"do", "silent"}}, {{"do", "silent"}}});
  ClientTiming quick = fast_timing();
  quick.punch_unit = 150ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = road.run(quick);
  EXPECT_EQ(outcome(r), "rendezvous_timeout: Failed to connect via rendezvous server");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 6 * 150ms);  // 1 + 2 + 3 units
  EXPECT_EQ(road.requests_after(before + 3), before + 3);

  // Another message ends the attempt; the request goes again.
  road.punch({{{"do", "other"}}, {{"do", "fail"}, {"failure", 2}}});
  r = road.run();
  EXPECT_EQ(outcome(r), "offline: Remote desktop is offline");
  EXPECT_EQ(road.requests_after(before + 5), before + 5);
}

TEST(RoadServer, PunchRequestCarriesTheOptions) {
  Road road;
  road.opts.key = "  " + road.opts.key + "\n";
  road.opts.force_relay = true;
  road.punch({{{"do", "fail"}, {"failure", 2}}});
  road.run();
  auto ev = road.id->wait_for("punch_request", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["id"], "123456789");
  EXPECT_EQ((*ev)["licence_key"], road.id->ready()["key"]);  // trimmed
  EXPECT_EQ((*ev)["version"], "1.4.4");
  EXPECT_EQ((*ev)["nat_type"], 2);
  EXPECT_EQ((*ev)["force_relay"], true);

  road.opts.key = "";
  road.opts.force_relay = false;
  road.punch({{{"do", "fail"}, {"failure", 2}}});
  road.run();
  ev = road.id->wait_for("punch_request", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["fields"].count("licence_key"), 0u);
  EXPECT_EQ((*ev)["fields"].count("nat_type"), 0u);
  EXPECT_EQ((*ev)["fields"].count("force_relay"), 0u);
}

TEST(RoadDirect, ReachesTheNamedAddressFromTheServerConnectionsPort) {
  Road road;
  Listener target;
  ClientTiming roomy = fast_timing();  // a loaded machine still connects in time
  roomy.direct_min = 3s;
  roomy.direct_cap = 5s;
  road.punch({{{"do", "address"}, {"addr", target.addr()}}});
  {
    auto r = road.run(roomy);
    ASSERT_TRUE(r.ok()) << outcome(r);
    EXPECT_EQ(r->route, "direct");
    EXPECT_FALSE(r->signed_pk.empty());
    auto ev = road.id->wait_for("punch_request", 5s);
    ASSERT_TRUE(ev);
    EXPECT_TRUE(target.accepts_from(port_of((*ev)["from"].get<std::string>())));
  }
  // The first stream is gone before the second road: held open, it could
  // own the very address pair the second direct attempt needs (the new
  // server connection may get the same local port back).
  road.punch({{{"do", "address"}, {"addr", target.addr()}, {"is_local", true}}});
  auto r = road.run(roomy);
  ASSERT_TRUE(r.ok()) << outcome(r);
  EXPECT_EQ(r->route, "lan");
  auto ev = road.id->wait_for("punch_request", 5s);
  ASSERT_TRUE(ev);
  EXPECT_TRUE(target.accepts_from(port_of((*ev)["from"].get<std::string>())));
}

TEST(RoadDirect, ConnectDirectFallsBackToAnUnboundSocket) {
  base::Runtime rt;
  Listener target;
  // Our local address is the listener's own: the bound attempt cannot
  // bind, the unbound one connects from a port of its own.
  auto r = rt.block_on(connect_direct(rd_core::SocketAddr::v4(127, 0, 0, 1, target.port),
                                      rd_core::SocketAddr::v4(127, 0, 0, 1, target.port)));
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_TRUE(target.accepts([&](int p) { return p != target.port; }));

  // An IPv6 peer with an IPv4 local address: no bind at all.
  const int v6 = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (::bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(v6);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  ASSERT_EQ(::listen(v6, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(v6, reinterpret_cast<sockaddr*>(&a), &len);
  std::array<uint8_t, 16> loop6{};
  loop6[15] = 1;
  r = rt.block_on(connect_direct(rd_core::SocketAddr::v6(loop6, ntohs(a.sin6_port)),
                                 rd_core::SocketAddr::v4(127, 0, 0, 1, target.port)));
  EXPECT_TRUE(r.ok());
  ::close(v6);
}

TEST(RoadDirect, SkippedOrFailedDirectAttemptsGoToTheRelay) {
  Road road;
  Listener target;
  Listener full(0);
  const int filler = fill_backlog(full);
  struct Case {
    const char* name;
    Json step;
    bool force = false;
  };
  const Case cases[] = {
      {"17-byte address", {{"do", "address"}, {"socket_addr_hex", std::string(34, 'a')}}},
      {"port 0", {{"do", "address"}, {"addr", "127.0.0.1:0"}}},
      {"forced relay", {{"do", "address"}, {"addr", target.addr()}}, true},
      {"direct attempt hangs", {{"do", "address"}, {"addr", full.addr()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    road.opts.force_relay = c.force;
    road.punch({c.step});
    auto r = road.run();
    ASSERT_TRUE(r.ok()) << outcome(r);
    EXPECT_EQ(r->route, "relay");
    auto asked = road.id->wait_for("punch_request", 5s);
    ASSERT_TRUE(asked);
    if (c.force) {  // never went direct
      EXPECT_EQ(target.accepted_ports().count(port_of((*asked)["from"].get<std::string>())), 0u);
    }
    EXPECT_FALSE(r->signed_pk.empty());  // still the punch answer's
    auto req = road.id->wait_for("relay_request", 5s);
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["secure"], true);
    EXPECT_EQ((*req)["relay_server"], road.opts.relay);
    auto joined = road.relay->wait_for("request", 5s);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["uuid"], (*req)["uuid"]);  // the uuid we sent
    EXPECT_EQ((*joined)["fields"].count("secure"), 0u);
    EXPECT_EQ((*joined)["fields"].count("relay_server"), 0u);
    EXPECT_EQ((*joined)["licence_key"], road.opts.key);
  }
  ::close(filler);
}

TEST(RoadRelay, AnswersOfTheRelayRequest) {
  Road road;
  road.opts.force_relay = true;
  // Refused: the relay is never contacted.
  road.punch({{{"do", "address"}, {"addr", "127.0.0.1:9"}, {"pk", "none"}}});
  road.relay_steps({{{"do", "relay"}, {"refuse_reason", "滿了"}}});
  auto r = road.run();
  EXPECT_EQ(outcome(r), "relay_refused: 滿了");
  auto req = road.id->wait_for("relay_request", 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["secure"], false);  // no pk in the answer

  // No answer three times: three uuids, then "Timeout".
  road.punch({{{"do", "address"}, {"addr", "127.0.0.1:9"}}});
  road.relay_steps({{{"do", "close"}}, {{"do", "silent"}}, {{"do", "close"}}});
  r = road.run();
  EXPECT_EQ(outcome(r), "relay_failed: Timeout");
  std::set<std::string> uuids;
  for (int i = 0; i < 3; ++i) {
    auto e = road.id->wait_for("relay_request", 5s);
    ASSERT_TRUE(e);
    uuids.insert((*e)["uuid"].get<std::string>());
  }
  EXPECT_EQ(uuids.size(), 3u);
  EXPECT_FALSE(road.relay->wait_for("request", 300ms));
}

TEST(RoadRelay, RelayResponseInsteadOfAnAddressJoinsWithTheServersUuid) {
  Road road;
  for (const char* refuse : {"", "ignored here"}) {
    SCOPED_TRACE(refuse);
    road.punch({{{"do", "relay"}, {"uuid", std::string("server-uuid-") + refuse}, {"order_host", false},
                 {"refuse_reason", refuse}}});
    auto r = road.run();
    ASSERT_TRUE(r.ok()) << outcome(r);
    EXPECT_EQ(r->route, "relay");
    EXPECT_FALSE(r->signed_pk.empty());
    auto joined = road.relay->wait_for("request", 5s);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["uuid"], std::string("server-uuid-") + refuse);
  }
  EXPECT_TRUE(road.id->all([](const Json& e) { return e.value("ev", "") == "relay_request"; }).empty());
}

TEST(RoadConnect, NoServerAndAHangingConnect) {
  ConnectOpts opts;
  opts.server = "  \t";
  base::Runtime rt;
  auto r = rt.block_on(rendezvous_connect(opts, "1", fast_timing()));
  EXPECT_EQ(outcome(r), "no_server: 沒有設定 ID 伺服器");

  Listener full(0);
  const int filler = fill_backlog(full);
  ClientTiming t = fast_timing();
  t.connect = 300ms;
  opts.server = full.addr();
  r = rt.block_on(rendezvous_connect(opts, "1", t));
  EXPECT_EQ(outcome(r), "rendezvous_connect: connect " + full.addr() + ": timed out");

  Listener closed_soon;
  const std::string gone = closed_soon.addr();
  ::close(closed_soon.fd);
  closed_soon.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  opts.server = gone;
  r = rt.block_on(rendezvous_connect(opts, "1", t));
  EXPECT_EQ(outcome(r), "rendezvous_connect: connect " + gone + ": Connection refused");
  ::close(filler);
}

}  // namespace
}  // namespace pemvo::rd_client
