// The host against the stand-in ID server and relay (tests/fixtures/rd) on
// loopback: registration, the retry back-off, the change of ID, the three
// roads and the NAT test.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "rd_host/host.h"
#include "rd_host/rendezvous.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::rd_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

bool wait_log(const base::log::Capture& cap, std::string_view needle, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cap.contains(needle)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cap.contains(needle);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

HostTiming quick_timing() {
  HostTiming t;
  t.register_period = 200ms;
  t.silence_limit = 600ms;
  t.lan_wait = 1s;
  return t;
}

// A session stand-in: says hello on the connection and names the route.
struct SessionLog {
  std::mutex mu;
  std::vector<std::string> routes;
  std::vector<Identity> identities;
};

SessionRunner hello_runner(std::shared_ptr<SessionLog> log) {
  return [log](HostSocket& s, const SessionStart& start) -> asio::awaitable<base::Result<std::string>> {
    {
      std::lock_guard lk(log->mu);
      log->routes.push_back(start.route);
      log->identities.push_back(start.identity);
    }
    const std::string hello = "hello " + start.route;
    co_await asio::async_write(s, asio::buffer(hello), asio::use_awaitable);
    co_return std::string("controller（42）");
  };
}

// One host run by run_host on its own thread until the test ends.
class RunningHost {
 public:
  RunningHost(const std::string& server, HostTiming timing, std::shared_ptr<SessionLog> sessions = nullptr,
              std::string key = "SERVERKEY", const base::Clock* clock = &base::SystemClock::instance()) {
    HostConfig config{server, std::move(key), dir_ / "rd-identity.json", "test-host"};
    HostOptions options;
    options.timing = timing;
    options.clock = clock;
    if (sessions) options.session = hello_runner(sessions);
    auto made = host_new(config, options);
    EXPECT_TRUE(made.ok());
    host = *made;
    asio::co_spawn(ioc_, run_host(host, cancel_), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~RunningHost() {
    cancel_.cancel();
    ioc_.stop();
    thread_.join();
  }
  std::filesystem::path identity_path() const { return dir_ / "rd-identity.json"; }
  std::shared_ptr<Host> host;

 private:
  test_support::TempDir dir_;
  asio::io_context ioc_;
  base::CancelToken cancel_;
  std::thread thread_;
};

// Moves `clock` to the end of each wait as soon as the host waits, until
// `done` holds (true) or 30 s of real time pass (false).
bool drive_clock_until(base::FakeClock& clock, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (auto due = clock.earliest_sleep()) {
      // Asked again once the host waits: what it logged before waiting
      // is in by now, and time must not move past it.
      if (done()) return true;
      clock.advance(*due - clock.steady_now());
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

std::unique_ptr<FixtureProcess> start_fixture(const std::string& script, std::vector<std::string> args = {}) {
  auto p = FixtureProcess::start_rd(script, std::move(args));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().report());
  return p.ok() ? std::move(*p) : nullptr;
}

std::string server_text(const FixtureProcess& id) {
  return "127.0.0.1:" + std::to_string(id.ready()["port"].get<int>());
}

auto is_datagram(const std::string& kind) {
  return [kind](const Json& e) { return e.value("ev", "") == "datagram" && e.value("kind", "") == kind; };
}
auto is_tcp(const std::string& kind) {
  return [kind](const Json& e) { return e.value("ev", "") == "tcp" && e.value("kind", "") == kind; };
}

// Connects, retrying briefly while the host's listener is not up yet.
tcp::socket connect_retry(asio::io_context& ioc, const tcp::endpoint& to, const char* from_ip = "127.0.0.1") {
  for (int i = 0;; ++i) {
    tcp::socket s(ioc);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from_ip), 0));
    boost::system::error_code ec;
    s.connect(to, ec);
    if (!ec || i > 100) return s;
    std::this_thread::sleep_for(20ms);
  }
}

std::string read_all(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  char buf[256];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

tcp::endpoint endpoint_of(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

TEST(HostLoopback, RegistersAtOnceAndLogsTheIdOnce) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py");
  ASSERT_TRUE(id);
  const auto started = std::chrono::steady_clock::now();
  RunningHost h(server_text(*id), HostTiming{});
  auto first = id->wait(is_datagram("RegisterPeer"), 5s);
  ASSERT_TRUE(first);
  // The first registration leaves at once, not after the 12 s period.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ((*first)["id"], identity_snapshot(*h.host).id);
  auto pk = id->wait(is_datagram("RegisterPk"), 5s);
  ASSERT_TRUE(pk);
  EXPECT_EQ((*pk)["uuid"], identity_snapshot(*h.host).uuid);
  EXPECT_EQ((*pk)["pk"].get<std::string>().size(), 64u);
  ASSERT_TRUE(wait_log(cap, "RD ID 已登記 id=" + identity_snapshot(*h.host).id, 5s)) << cap.text();
  EXPECT_TRUE(host_status(*h.host).registered);
}

// A silent server ends each pass at the first tick past the silence limit;
// the passes are retried after 1, 2, 4, 8, 16, 30, 30 s (on a clock the
// test moves).
TEST(HostLoopback, SilentServerFailsThePassAndBacksOff) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py", {"--mode", "silent"});
  ASSERT_TRUE(id);
  HostTiming t = quick_timing();
  base::FakeClock clock;
  const auto started = clock.steady_now();
  RunningHost h(server_text(*id), t, nullptr, "SERVERKEY", &clock);
  ASSERT_TRUE(drive_clock_until(clock, [&] { return cap.contains("30 秒後重試"); })) << cap.text();
  // Six silent passes of 600–800 ms and the waits between them.
  EXPECT_GE(clock.steady_now() - started, 1s + 2s + 4s + 8s + 16s);
  EXPECT_LT(clock.steady_now() - started, 1s + 2s + 4s + 8s + 16s + 6 * 1s);
  ASSERT_TRUE(wait_log(cap, "ID 伺服器 " + server_text(*id) + " 沒有回應", 1s));
  std::vector<std::string> delays;
  for (const auto& line : cap.lines()) {
    auto at = line.find("ID 伺服器連線問題，");
    if (at == std::string::npos) continue;
    EXPECT_NE(line.find(" WARN RD ID 伺服器連線問題，"), std::string::npos) << line;
    auto rest = line.substr(at + std::string("ID 伺服器連線問題，").size());
    delays.push_back(rest.substr(0, rest.find(' ')));
  }
  ASSERT_GE(delays.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 6),
            (std::vector<std::string>{"1", "2", "4", "8", "16", "30"}));
  EXPECT_FALSE(host_status(*h.host).registered);
  // Each pass sent its first RegisterPeer at once and then every period:
  // at least the ticks at 0, 200 and 400 ms of every pass. The stand-in
  // may still be reading them.
  const auto wanted = delays.size() * 3;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (id->all(is_datagram("RegisterPeer")).size() < wanted && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(id->all(is_datagram("RegisterPeer")).size(), wanted);
}

// Datagrams that do not decode still count as answers: no pass fails.
TEST(HostLoopback, GarbageAnswersKeepThePassAlive) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py", {"--mode", "garbage"});
  ASSERT_TRUE(id);
  // A silence limit well above a loaded machine's stalls of the stand-in;
  // the test lasts until the registrations sent span more than one limit.
  HostTiming t = quick_timing();
  t.register_period = 100ms;
  t.silence_limit = 1500ms;
  RunningHost h(server_text(*id), t);
  const size_t spanning = static_cast<size_t>(t.silence_limit / t.register_period) + 3;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (id->all(is_datagram("RegisterPeer")).size() < spanning && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(id->all(is_datagram("RegisterPeer")).size(), spanning);
  EXPECT_FALSE(cap.contains("秒後重試")) << cap.text();
}

// ID_EXISTS in answer to our RegisterPk: a new ID, saved with every other
// field unchanged, sent with the next RegisterPeer. A later unsolicited
// refusal changes nothing.
TEST(HostLoopback, IdRefusalChangesAndSavesTheId) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py", {"--pk-results", "3"});
  ASSERT_TRUE(id);
  RunningHost h(server_text(*id), quick_timing());
  auto first = id->wait(is_datagram("RegisterPeer"), 5s);
  ASSERT_TRUE(first);
  // The refusal may already have been handled: the first RegisterPeer
  // carries the ID the host started with, and nothing else changes.
  Identity before = identity_snapshot(*h.host);
  before.id = (*first)["id"].get<std::string>();
  ASSERT_TRUE(wait_log(cap, "RD ID 已登記", 5s)) << cap.text();
  const Identity after = identity_snapshot(*h.host);
  EXPECT_NE(after.id, before.id);
  EXPECT_EQ(after.id.size(), 9u);
  EXPECT_TRUE(cap.contains("RD ID 被佔用，換一個 old=" + before.id + " new=" + after.id)) << cap.text();
  auto saved = parse_identity(read_text(h.identity_path()));
  ASSERT_TRUE(saved.ok());
  Identity expected = before;
  expected.id = after.id;
  EXPECT_EQ(*saved, expected);
  EXPECT_TRUE(id->wait([&](const Json& e) { return e.value("kind", "") == "RegisterPeer" && e.value("id", "") == after.id; },
                       2s));

  // A forged or repeated refusal that answers nothing of ours. The server
  // stops asking for the key first, so that no RegisterPk of ours is
  // waiting for its answer (one that is cannot be told from a forgery).
  ASSERT_TRUE(id->command({{"cmd", "request_pk"}, {"value", false}}));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(id->command({{"cmd", "pk_response"}, {"result", 3}}));
  ASSERT_TRUE(id->command({{"cmd", "pk_response"}, {"result", 2}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(identity_snapshot(*h.host).id, after.id);
  EXPECT_EQ(parse_identity(read_text(h.identity_path()))->id, after.id);
}

// Edits made with the identity commands while the host runs (here the
// second factor switched on) survive the ID change the server forces.
TEST(HostLoopback, IdChangeKeepsEditsMadeWhileRunning) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py", {"--no-request-pk"});
  ASSERT_TRUE(id);
  RunningHost h(server_text(*id), quick_timing());
  ASSERT_TRUE(id->wait(is_datagram("RegisterPeer"), 5s));
  Identity edited = identity_snapshot(*h.host);
  edited.totp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
  edited.approve = "both";
  ASSERT_TRUE(save_identity(edited, h.identity_path()).ok());

  ASSERT_TRUE(id->command({{"cmd", "pk_results"}, {"results", {3, 0}}}));
  ASSERT_TRUE(id->command({{"cmd", "request_pk"}, {"value", true}}));
  ASSERT_TRUE(wait_log(cap, "RD ID 被佔用，換一個", 5s)) << cap.text();
  // The line comes as the change is made; the file is written after it.
  auto saved = parse_identity(read_text(h.identity_path()));
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       (!saved.ok() || saved->id == edited.id) && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    saved = parse_identity(read_text(h.identity_path()));
  }
  ASSERT_TRUE(saved.ok());
  EXPECT_NE(saved->id, edited.id);
  Identity expected = edited;
  expected.id = saved->id;
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(identity_snapshot(*h.host), expected);
}

// ID_EXISTS when the new ID cannot be saved: the pass ends with the save
// error, and the new ID is in force all the same; the next pass registers it.
TEST(HostLoopback, IdChangeThatCannotBeSavedKeepsTheNewId) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py", {"--no-request-pk"});
  ASSERT_TRUE(id);
  RunningHost h(server_text(*id), quick_timing());
  ASSERT_TRUE(id->wait(is_datagram("RegisterPeer"), 5s));
  const std::string old_id = identity_snapshot(*h.host).id;
  // A folder stands where the file was: the save fails.
  std::filesystem::remove(h.identity_path());
  std::filesystem::create_directories(h.identity_path() / "in-the-way");

  ASSERT_TRUE(id->command({{"cmd", "pk_results"}, {"results", {3, 0}}}));
  ASSERT_TRUE(id->command({{"cmd", "request_pk"}, {"value", true}}));
  ASSERT_TRUE(wait_log(cap, "RD ID 伺服器連線問題", 5s)) << cap.text();
  const std::string new_id = identity_snapshot(*h.host).id;
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(new_id.size(), 9u);
  EXPECT_TRUE(cap.contains("RD ID 被佔用，換一個 old=" + old_id + " new=" + new_id)) << cap.text();
  EXPECT_TRUE(id->wait([&](const Json& e) { return e.value("kind", "") == "RegisterPeer" && e.value("id", "") == new_id; },
                       5s));
}

// A server that confirms without asking for the key marks the host
// registered without the INFO line.
TEST(HostLoopback, ConfirmationWithoutKeyRequestLogsNothing) {
  base::log::Capture cap("rd_host=debug");
  auto id = start_fixture("id_server.py", {"--no-request-pk"});
  ASSERT_TRUE(id);
  RunningHost h(server_text(*id), quick_timing());
  ASSERT_TRUE(id->wait(is_datagram("RegisterPeer"), 5s));
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (!host_status(*h.host).registered && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(host_status(*h.host).registered);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(cap.contains("ID 已登記")) << cap.text();
  EXPECT_TRUE(id->all(is_datagram("RegisterPk")).empty());
}

// Cancelling ends run_host at once, whether it is waiting out a retry
// delay or in the middle of a pass (then without another log line).
TEST(HostLoopback, CancelEndsRunHostAtOnce) {
  for (const char* mode : {"silent", "normal"}) {
    SCOPED_TRACE(mode);
    base::log::Capture cap("rd_host=debug");
    auto id = start_fixture("id_server.py", {"--mode", mode});
    ASSERT_TRUE(id);
    test_support::TempDir dir;
    // The retry wait after the first failure never ends by itself: the
    // host's clock moves only while the first pass runs.
    base::FakeClock clock;
    HostOptions options{quick_timing(), {}, &clock};
    auto host = host_new(HostConfig{server_text(*id), "", dir / "rd-identity.json", "h"}, options);
    ASSERT_TRUE(host.ok());
    asio::io_context ioc;
    base::CancelToken cancel;
    std::atomic<bool> done{false};
    asio::co_spawn(ioc, run_host(*host, cancel), [&](std::exception_ptr) { done = true; });
    std::thread th([&] { ioc.run(); });
    if (std::string(mode) == "silent") {
      ASSERT_TRUE(drive_clock_until(clock, [&] { return cap.contains("1 秒後重試"); }));
    } else {
      ASSERT_TRUE(wait_log(cap, "ID 已登記", 5s));
    }
    // The registration's own lines; the NAT test runs on by itself.
    const auto registration_lines = [&] {
      const auto all = cap.lines();
      return std::count_if(all.begin(), all.end(),
                           [](const std::string& l) { return l.find("ID 伺服器") != std::string::npos; });
    };
    const auto lines = registration_lines();
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    while (!done && std::chrono::steady_clock::now() - cancelled_at < 5s) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
    if (std::string(mode) == "normal") {
      EXPECT_FALSE(cap.contains("秒後重試")) << cap.text();
    } else {
      EXPECT_EQ(registration_lines(), lines) << cap.text();
    }
    ioc.stop();
    th.join();
  }
}

struct RoadFixture {
  base::log::Capture cap{"rd_host=debug"};
  std::unique_ptr<FixtureProcess> id = start_fixture("id_server.py");
  std::shared_ptr<SessionLog> sessions = std::make_shared<SessionLog>();
  std::unique_ptr<RunningHost> host;
  asio::io_context client;

  void start() {
    ASSERT_TRUE(id);
    host = std::make_unique<RunningHost>(server_text(*id), quick_timing(), sessions);
    ASSERT_TRUE(id->wait(is_datagram("RegisterPeer"), 5s));
  }
};

TEST(HostLoopback, LanRoadAcceptsOnlyTheExpectedController) {
  RoadFixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ASSERT_TRUE(f.id->command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}, {"relay_server", "r:9"}}));
  auto ev = f.id->wait(is_tcp("LocalAddr"), 5s);
  ASSERT_TRUE(ev) << f.cap.text();
  const Json& fields = (*ev)["fields"];
  EXPECT_EQ(fields["socket_addr"], "127.0.0.1:1");
  EXPECT_EQ(fields["relay_server"], "r:9");
  EXPECT_EQ(fields["version"], "1.4.4");
  EXPECT_EQ(fields["id"], identity_snapshot(*f.host->host).id);
  const auto lan = endpoint_of(fields["local_addr"].get<std::string>());

  // Another host is refused and closed; the expected one gets the session.
  tcp::socket stranger = connect_retry(f.client, lan, "127.0.0.2");
  EXPECT_EQ(read_all(stranger), "");
  EXPECT_TRUE(wait_log(f.cap, "不是要連的那台，拒絕 from=127.0.0.2:", 2s)) << f.cap.text();
  tcp::socket controller = connect_retry(f.client, lan);
  EXPECT_EQ(read_all(controller), "hello lan");
  EXPECT_TRUE(wait_log(f.cap, "RD 同網段直連 from=127.0.0.1:", 2s));
  EXPECT_TRUE(wait_log(f.cap, "RD 連線結束 peer=controller（42） route=lan", 2s)) << f.cap.text();
}

TEST(HostLoopback, LanRoadGivesUpAfterItsDeadline) {
  RoadFixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ASSERT_TRUE(f.id->command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}}));
  ASSERT_TRUE(f.id->wait(is_tcp("LocalAddr"), 5s));
  EXPECT_TRUE(wait_log(f.cap, "同網段直連沒接到 error=Connection timed out", 4s)) << f.cap.text();
}

TEST(HostLoopback, PunchRoadListensOnThePortItRegisteredFrom) {
  RoadFixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  // The NAT test of the pass found a cone NAT (loopback keeps the port):
  // the PunchHoleSent reports it.
  ASSERT_TRUE(wait_log(f.cap, "RD：NAT 類型", 5s)) << f.cap.text();
  // Nothing listens at the controller's address: the punch attempt fails
  // quickly, as it would against a NAT, and the road goes on.
  ASSERT_TRUE(f.id->command({{"cmd", "punch_hole"}, {"addr", "127.0.0.1:9"}, {"nat_type", 1}}));
  auto ev = f.id->wait(is_tcp("PunchHoleSent"), 8s);
  ASSERT_TRUE(ev) << f.cap.text();
  const Json& fields = (*ev)["fields"];
  EXPECT_EQ(fields["socket_addr"], "127.0.0.1:9");
  EXPECT_EQ(fields["id"], identity_snapshot(*f.host->host).id);
  EXPECT_EQ(fields["version"], "1.4.4");
  EXPECT_EQ(fields["nat_type"], 1);
  tcp::socket controller = connect_retry(f.client, endpoint_of((*ev)["from"].get<std::string>()));
  EXPECT_EQ(read_all(controller), "hello punch");
  EXPECT_TRUE(wait_log(f.cap, "RD 打洞直連 from=127.0.0.1:", 2s)) << f.cap.text();
  EXPECT_TRUE(wait_log(f.cap, "route=punch", 2s));
}

// The controller's side of the relay: one RequestRelay frame, written by
// hand here, then raw bytes.
std::vector<uint8_t> request_relay_frame(const std::string& uuid) {
  std::vector<uint8_t> inner = {0x12, static_cast<uint8_t>(uuid.size())};
  inner.insert(inner.end(), uuid.begin(), uuid.end());
  std::vector<uint8_t> msg = {0x92, 0x01, static_cast<uint8_t>(inner.size())};
  msg.insert(msg.end(), inner.begin(), inner.end());
  std::vector<uint8_t> frame = {static_cast<uint8_t>(msg.size() << 2)};
  frame.insert(frame.end(), msg.begin(), msg.end());
  return frame;
}

TEST(HostLoopback, RelayRoadPairsByUuid) {
  RoadFixture f;
  auto relay = start_fixture("relay.py");
  ASSERT_TRUE(relay);
  ASSERT_NO_FATAL_FAILURE(f.start());
  const std::string relay_at = "127.0.0.1:" + std::to_string(relay->ready()["port"].get<int>());
  ASSERT_TRUE(f.id->command({{"cmd", "request_relay"}, {"uuid", "order-uuid-1"}, {"relay_server", relay_at},
                             {"addr", "127.0.0.1:5"}}));
  auto req = relay->wait_for("request", 5s);
  ASSERT_TRUE(req) << f.cap.text();
  EXPECT_EQ((*req)["uuid"], "order-uuid-1");
  EXPECT_EQ((*req)["licence_key"], "SERVERKEY");
  // Only the uuid and the key are set.
  EXPECT_EQ((*req)["fields"].size(), 2u) << req->dump();
  auto resp = f.id->wait(is_tcp("RelayResponse"), 5s);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["fields"]["uuid"], "order-uuid-1");
  EXPECT_EQ((*resp)["fields"]["union"], "id");
  EXPECT_EQ((*resp)["fields"]["id"], identity_snapshot(*f.host->host).id);
  EXPECT_EQ((*resp)["fields"]["relay_server"], relay_at);

  // A controller with another uuid is not paired with the host.
  tcp::socket other = connect_retry(f.client, endpoint_of(relay_at));
  asio::write(other, asio::buffer(request_relay_frame("order-uuid-2")));
  tcp::socket controller = connect_retry(f.client, endpoint_of(relay_at));
  asio::write(controller, asio::buffer(request_relay_frame("order-uuid-1")));
  auto paired = relay->wait_for("paired", 5s);
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["uuid"], "order-uuid-1");
  EXPECT_EQ(read_all(controller), "hello relay");
  EXPECT_TRUE(wait_log(f.cap, "RD 連線結束 peer=controller（42） route=relay", 2s)) << f.cap.text();
}

// A PunchHole from a controller behind a symmetric NAT goes to the relay
// road, with a fresh uuid shared by the relay request and the answer, and
// the relay at the server's port + 1 when the order names none.
TEST(HostLoopback, SymmetricPunchGoesThroughTheRelayAtPortPlusOne) {
  // The ID server's port comes from the system, so the port above it may be taken by another
  // test; then start over on a new port.
  std::unique_ptr<RoadFixture> fixture;
  std::unique_ptr<FixtureProcess> relay;
  int port = 0;
  for (int attempt = 0; attempt < 10 && !relay; ++attempt) {
    fixture.reset();
    fixture = std::make_unique<RoadFixture>();
    ASSERT_TRUE(fixture->id);
    port = fixture->id->ready()["port"].get<int>();
    if (auto p = FixtureProcess::start_rd("relay.py", {"--port", std::to_string(port + 1)}); p.ok()) {
      relay = std::move(*p);
    }
  }
  if (!relay) GTEST_SKIP() << "no port above the ID server's was free in ten tries";
  RoadFixture& f = *fixture;
  ASSERT_NO_FATAL_FAILURE(f.start());
  ASSERT_TRUE(f.id->command({{"cmd", "punch_hole"}, {"addr", "127.0.0.1:5"}, {"nat_type", 2}}));
  auto req = relay->wait_for("request", 5s);
  ASSERT_TRUE(req) << f.cap.text();
  const std::string uuid = (*req)["uuid"];
  EXPECT_EQ(uuid.size(), 36u);
  auto resp = f.id->wait(is_tcp("RelayResponse"), 5s);
  ASSERT_TRUE(resp);
  EXPECT_EQ((*resp)["fields"]["uuid"], uuid);
  tcp::socket controller = connect_retry(f.client, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port + 1));
  asio::write(controller, asio::buffer(request_relay_frame(uuid)));
  EXPECT_EQ(read_all(controller), "hello relay");
}

TEST(HostLoopback, RelayRoadFailureIsLogged) {
  RoadFixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  // Nothing listens on port 1.
  ASSERT_TRUE(f.id->command({{"cmd", "request_relay"}, {"uuid", "u"}, {"relay_server", "127.0.0.1:1"}}));
  EXPECT_TRUE(wait_log(f.cap, "經中繼接 RD 連線失敗 error=Connection refused", 10s)) << f.cap.text();
}

struct NatCase {
  const char* mode;
  const char* expect;
  uint8_t nat;
};

TEST(HostLoopback, NatTestAgainstTruthfulLyingAndWrongServers) {
  const NatCase cases[] = {
      {"truthful", "RD：NAT 類型 nat=錐型（可以打洞直連）", kNatAsymmetric},
      {"lying", "RD：NAT 類型 nat=對稱型（打不了洞，走中繼）", kNatSymmetric},
      {"wrong", "RD：測不出 NAT 類型 error=TestNat 回應不對：Some(RegisterPeerResponse(RegisterPeerResponse {", 0},
      {"close", "RD：測不出 NAT 類型 error=ID 伺服器關了連線", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    base::log::Capture cap("rd_host=debug");
    auto id = start_fixture("id_server.py", {"--nat", c.mode});
    ASSERT_TRUE(id);
    RunningHost h(server_text(*id), quick_timing());
    EXPECT_TRUE(wait_log(cap, c.expect, 8s)) << cap.text();
    EXPECT_EQ(host_status(*h.host).nat_type, c.nat);
    if (c.nat != 0) {
      // Both probes left from one local port.
      std::vector<Json> probes;
      for (int i = 0; i < 2; ++i) {
        if (auto p = id->wait(is_tcp("TestNatRequest"), 5s)) probes.push_back(*p);
      }
      ASSERT_EQ(probes.size(), 2u);
      EXPECT_EQ(probes[0]["listener"], "port_minus_one");
      EXPECT_EQ(probes[1]["listener"], "port");
      EXPECT_EQ(probes[0]["from"], probes[1]["from"]);
    }
  }
}

// serve_connection re-reads the file: a new password is seen by the next
// session; a missing file is not recreated and the running identity is used.
TEST(HostLoopback, SessionsSeeIdentityEditsButNoReplacement) {
  RoadFixture f;
  ASSERT_NO_FATAL_FAILURE(f.start());
  const auto path = f.host->identity_path();
  const Identity running = identity_snapshot(*f.host->host);
  Identity edited = identity_snapshot(*f.host->host);
  edited.password = "NewPassw0rd";
  ASSERT_TRUE(save_identity(edited, path).ok());
  auto connect_lan = [&] {
    EXPECT_TRUE(f.id->command({{"cmd", "fetch_local_addr"}, {"addr", "127.0.0.1:1"}}));
    auto ev = f.id->wait(is_tcp("LocalAddr"), 5s);
    EXPECT_TRUE(ev);
    if (!ev) return;
    tcp::socket c = connect_retry(f.client, endpoint_of((*ev)["fields"]["local_addr"].get<std::string>()));
    EXPECT_EQ(read_all(c), "hello lan");
  };
  connect_lan();
  std::filesystem::remove(path);
  connect_lan();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::lock_guard lk(f.sessions->mu);
  ASSERT_EQ(f.sessions->identities.size(), 2u);
  EXPECT_EQ(f.sessions->identities[0], edited);
  EXPECT_EQ(f.sessions->identities[1], running);
}

}  // namespace
}  // namespace pemvo::rd_host

namespace pemvo::rd_host {
namespace {

// The relay stand-in's other modes, which later session tests lean on:
// "never_pair" keeps both sides open without pairing them, "refuse" closes
// a connection right after its request. In the normal mode the bytes sent
// right behind the request frame are not lost.
TEST(RelayFixture, ModesAndBytesBehindTheRequest) {
  asio::io_context ioc;
  {
    auto relay = start_fixture("relay.py", {"--mode", "never_pair"});
    ASSERT_TRUE(relay);
    const auto at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay->ready()["port"].get<int>());
    tcp::socket a = connect_retry(ioc, at), b = connect_retry(ioc, at);
    asio::write(a, asio::buffer(request_relay_frame("same")));
    asio::write(b, asio::buffer(request_relay_frame("same")));
    ASSERT_TRUE(relay->wait_for("request", 5s));
    ASSERT_TRUE(relay->wait_for("request", 5s));
    EXPECT_FALSE(relay->wait_for("paired", 500ms));
    a.non_blocking(true);
    char c;
    boost::system::error_code ec;
    a.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);  // still open, nothing relayed
  }
  {
    auto relay = start_fixture("relay.py", {"--mode", "refuse"});
    ASSERT_TRUE(relay);
    const auto at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay->ready()["port"].get<int>());
    tcp::socket a = connect_retry(ioc, at);
    asio::write(a, asio::buffer(request_relay_frame("x")));
    EXPECT_EQ(read_all(a), "");
    EXPECT_TRUE(relay->wait_for("request", 5s));
  }
  {
    auto relay = start_fixture("relay.py");
    ASSERT_TRUE(relay);
    const auto at = tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay->ready()["port"].get<int>());
    tcp::socket a = connect_retry(ioc, at), b = connect_retry(ioc, at);
    auto fa = request_relay_frame("pair-me");
    const std::string early = "sent with the request";
    fa.insert(fa.end(), early.begin(), early.end());
    asio::write(a, asio::buffer(fa));
    a.shutdown(tcp::socket::shutdown_send);
    // `a` is the waiting (first) side once its request is in.
    ASSERT_TRUE(relay->wait_for("request", 5s));
    asio::write(b, asio::buffer(request_relay_frame("pair-me")));
    b.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(read_all(b), early);
    EXPECT_EQ(read_all(a), "");
    auto end = relay->wait_for("pipe_end", 5s);
    ASSERT_TRUE(end);
    EXPECT_EQ((*end)["bytes_first"], early.size());
  }
}

}  // namespace
}  // namespace pemvo::rd_host
