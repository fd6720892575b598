// The control channel against the Python stand-in (tests/fixtures/mesh):
// set-up, registration and the map stream over plain TCP and TLS.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/async.h"
#include "base/encoding.h"
#include "base/random.h"
#include "control/channel.h"
#include "control/requests.h"
#include "test_support/fixture_process.h"
#include "test_support/test_pki.h"

namespace pemvo::control {
namespace {

using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = nlohmann::json;

// Extra args go after the script path, so a test can pass flags such as --cert. A failed start is
// recorded here without stopping the test, because a fatal assertion needs a void function.
// Callers must therefore assert that the pointer is not null before using it.
std::unique_ptr<FixtureProcess> start_server(std::vector<std::string> args = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3", PEMVO_SOURCE_DIR "/tests/fixtures/mesh/control_server.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = FixtureProcess::start(std::move(argv));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().report());
  return p.ok() ? std::move(*p) : nullptr;
}

// A success becomes the text "<ok>", so comparing against an expected error fails with a readable
// difference and error() is never called on a good result.
template <typename T>
std::string error_of(const base::Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

std::string hex_of(const ts2021::Key32& k) { return base::hex_encode(k.data(), k.size()); }

// The key is random, so no test can depend on a particular key value.
ts2021::Key32 machine_key() {
  ts2021::Key32 k{};
  base::OsRandom::instance().fill(k);
  return k;
}

// The program's own limits: a stand-in slowed by a loaded machine must not
// trip a limit that a test is not about. A test of one limit shortens only it.
ControlTiming long_timing() { return ControlTiming{}; }

// Each test gets its own server process and its own machine key, so scripted replies and recorded
// events never pass from one test to the next. Every helper that connects uses target_ and key_,
// which means SetUp must have filled in the port first.
class ControlChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server();
    // This has to be fatal: the next line dereferences server_, and gtest skips the test body when
    // SetUp fails fatally.
    ASSERT_TRUE(server_);
    target_ = {"127.0.0.1", static_cast<std::uint16_t>(server_->ready()["port"].get<int>()), false};
  }

  // Each call makes a new run time and blocks until the coroutine finishes. The closure is held in
  // body for that whole time, which matters because a coroutine lambda reads its captures through
  // the closure object; if that died early, the captures would dangle.
  template <typename F>
  auto run(F body) {
    base::Runtime rt;
    return rt.block_on(body());
  }

  // The client's authority; the client itself never outlives the run time.
  base::Result<std::string> connect_now(ControlTiming timing = long_timing()) {
    return run([&]() -> base::Task<base::Result<std::string>> {
      auto c = co_await control_connect(target_, key_, false, timing);
      if (!c.ok()) co_return std::move(c).error();
      co_return c->authority;
    });
  }

  // Success is turned into "<connected>", so a table can list a working connection and an error
  // text in the same column.
  std::string connect_error(ControlTiming timing = long_timing()) {
    auto r = connect_now(timing);
    return r.ok() ? "<connected>" : r.error().message();
  }

  // The assertion returns only from this helper. A caller carries on after a failed command,
  // though the test is already marked as failed.
  void map_replies(Json replies) { ASSERT_TRUE(server_->command({{"cmd", "map"}, {"replies", replies}})); }

  // Map messages read until the end or an error: each as its Domain, or
  // "<end>" / "!" + error.
  std::vector<std::string> read_map(std::size_t max = 16) {
    // Every call opens a new connection and one streaming poll. Failures before the first message
    // come back as a single entry, and "!connect: " tells a failed set-up from a refused poll.
    return run([&]() -> base::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto client = co_await control_connect(target_, key_, false, long_timing());
      if (!client.ok()) co_return std::vector<std::string>{"!connect: " + client.error().message()};
      MapPollRequest req;
      req.stream = true;
      auto stream = co_await control_map(*client, req);
      if (!stream.ok()) co_return std::vector<std::string>{"!" + stream.error().message()};
      // The bound keeps a stream that goes on sending messages from looping for ever.
      while (out.size() < max) {
        auto m = co_await read_map_message(*stream);
        if (!m.ok()) {
          out.push_back("!" + m.error().message());
          break;
        }
        // A good result holding no message is the regular end of the stream, which is different
        // from the error handled above.
        if (!*m) {
          out.push_back("<end>");
          break;
        }
        out.push_back((*m)->domain);
      }
      co_return out;
    });
  }

  std::unique_ptr<FixtureProcess> server_;
  ControlServer target_;
  ts2021::Key32 key_ = machine_key();
};

// Describes one message for the server to frame; zstd asks for it compressed. The same shape is
// used for entries of "frames" in the map replies.
Json msg(const std::string& domain, bool zstd = false) {
  return {{"json", {{"Domain", domain}}}, {"zstd", zstd}};
}
Json keep_alive() { return {{"json", {{"KeepAlive", true}}}}; }

TEST_F(ControlChannel, ConnectsAndSendsOurSettings) {
  auto client = connect_now();
  ASSERT_TRUE(client.ok()) << client.error().report();
  // The port stays in the authority because the server's port is not the default one for plain
  // TCP.
  EXPECT_EQ(*client, "127.0.0.1:" + std::to_string(target_.port));
  auto hs = server_->wait_for("handshake", 5s);
  ASSERT_TRUE(hs);
  EXPECT_TRUE((*hs)["ok"].get<bool>());
  // The server reports the static key it saw in the handshake. Matching it with the public half of
  // key_ shows that the machine key itself is used, not one made for the connection.
  EXPECT_EQ((*hs)["client_static"], hex_of(ts2021::x25519_public(key_)));

  // SETTINGS: push off, stream window 2 MiB, frames and header lists 16 KiB;
  // then the connection window grows to 5 MiB.
  auto settings = server_->wait_for("settings", 5s);
  ASSERT_TRUE(settings);
  // The whole object is compared, so an additional setting fails the test as much as a wrong value
  // does.
  EXPECT_EQ((*settings)["settings"],
            (Json{{"2", 0}, {"4", 2097152}, {"5", 16384}, {"6", 16384}}));
  // Stream 0 stands for the connection as a whole in HTTP/2; updates for single streams are passed
  // over.
  auto window = server_->wait([](const Json& e) { return e["ev"] == "window_update" && e["stream"] == 0; }, 5s);
  ASSERT_TRUE(window);
  // HTTP/2 starts the connection window at 65,535 bytes, and the update carries only the
  // difference: 5,242,880 - 65,535 = 5,177,345.
  EXPECT_EQ((*window)["delta"], 5177345);

  // The key is fetched before the handshake, so this wait relies on finding an event older than
  // the ones matched above.
  auto key_get = server_->wait([](const Json& e) { return e["ev"] == "http" && e["method"] == "GET"; }, 1s);
  ASSERT_TRUE(key_get);
  EXPECT_EQ((*key_get)["head"], "GET /key?v=148 HTTP/1.1\r\nHost: " + *client + "\r\nConnection: close");
}

// The four replies are used up in order by the four control_register calls below, so rows and
// calls must be changed together. A 201 counts as success just like a 200.
TEST_F(ControlChannel, Registration) {
  ASSERT_TRUE(server_->command(
      {{"cmd", "register"},
       {"replies",
        {{{"status", 201}, {"body", R"({"MachineAuthorized":true,"AuthURL":"","User":{"ID":7}})"}},
         {{"status", 403}, {"body", "denied"}},
         {{"status", 200}, {"body", std::string(kMaxCollectedBody + 1, ' ')}},
         {{"status", 500}, {"body", std::string(kMaxCollectedBody, 'x') + "TAIL"}}}}}));
  run([&]() -> base::Task<void> {
    auto client = co_await control_connect(target_, key_, false, long_timing());
    // The gtest ASSERT macros contain a plain return, which a coroutine may not have. The
    // coroutines here therefore use EXPECT followed by an explicit co_return.
    EXPECT_TRUE(client.ok());
    if (!client.ok()) co_return;
    RegisterNodeRequest req;
    req.version = 1;
    auto first = co_await control_register(*client, req);
    EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error().message());
    if (first.ok()) {
      EXPECT_TRUE(first->machine_authorized);
      EXPECT_EQ(first->user.id, 7);
    }
    EXPECT_EQ(error_of(co_await control_register(*client, req)), "註冊失敗（HTTP 403 Forbidden）：denied");
    // The body is one byte over kMaxCollectedBody. On a success status that is an error, since cut
    // JSON could not be read.
    EXPECT_EQ(error_of(co_await control_register(*client, req)), "註冊回應過大");
    // On an error status a long body is cut instead of refused: the first kMaxCollectedBody bytes
    // are shown and "TAIL" is dropped.
    EXPECT_EQ(error_of(co_await control_register(*client, req)),
              "註冊失敗（HTTP 500 Internal Server Error）：" + std::string(kMaxCollectedBody, 'x'));
  });
  // All four calls send the same req, so the checks below hold for whichever request event is
  // matched.
  auto request = server_->wait([](const Json& e) { return e["ev"] == "request"; }, 5s);
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["path"], "/machine/register");
  EXPECT_EQ((*request)["headers"]["content-type"], "application/json");
  // The scheme is https although target_ is plain TCP.
  EXPECT_EQ((*request)["headers"][":scheme"], "https");
  EXPECT_EQ((*request)["headers"][":method"], "POST");
  EXPECT_EQ((*request)["body"]["Version"], 1);
}

// Each row scripts one map reply and lists what read_map returns for it, including the closing
// "<end>" or "!" entry.
TEST_F(ControlChannel, MapStreamTable) {
  struct Case {
    const char* name;
    Json reply;
    std::vector<std::string> want;
  };
  const Json a = msg("a.example"), b = msg("b.example");
  // The outer list of "frames" holds the frames and each inner list what goes into one frame. A
  // slice sends part of a message: 0-5, 5-12 and 12-1000 join without a gap, and 1000 merely lies
  // past the end. A body that stops inside a message gives "<end>", not an error, and the partial
  // message is dropped. The list of 100,000 empty records is refused at column 4192, long before
  // its end.
  const std::vector<Case> cases = {
      {"error status shows the whole body",
       {{"status", 500}, {"body", "map broke"}},
       {"!map 失敗（HTTP 500 Internal Server Error）：map broke"}},
      {"message split over three frames",
       {{"frames", {{{{"json", a["json"]}, {"slice", {0, 5}}}},
                    {{{"json", a["json"]}, {"slice", {5, 12}}}},
                    {{{"json", a["json"]}, {"slice", {12, 1000}}}}}}},
       {"a.example", "<end>"}},
      {"two messages in one frame", {{"frames", {{a, b}}}}, {"a.example", "b.example", "<end>"}},
      {"keep-alives skipped", {{"frames", {{keep_alive(), a}, {keep_alive()}, {b, keep_alive()}}}},
       {"a.example", "b.example", "<end>"}},
      {"only keep-alives", {{"frames", {{keep_alive(), keep_alive()}}}}, {"<end>"}},
      {"zstd and plain read alike", {{"frames", {{msg("z.example", true), msg("z.example")}}}},
       {"z.example", "z.example", "<end>"}},
      {"body ends inside a message", {{"frames", {{a, {{"json", b["json"]}, {"slice", {0, 9}}}}}}},
       {"a.example", "<end>"}},
      {"empty message", {{"frames", {{{{"hex", "00000000"}}}}}}, {"!EOF while parsing a value at line 1 column 0"}},
      {"a list of empty records outgrowing its text",
       {{"frames", {{{{"json", {{"Peers", Json(100000, Json::object())}}}, {"zstd", true}}}}}},
       {"!lists too large for the size of the text at line 1 column 4192"}},
  };
  for (const auto& c : cases) {
    // Json::array makes a list of one reply for certain; plain braces around a single Json value
    // may copy the value instead of wrapping it.
    map_replies(Json::array({c.reply}));
    EXPECT_EQ(read_map(), c.want) << c.name;
  }
}

// Shows that a map nobody reads cannot block the connection. The stalled stream uses 2 MiB of the
// 5 MiB connection window, which leaves 3 MiB for the registration's reply.
TEST_F(ControlChannel, UnreadMapHoldsOneStreamWindowAndOtherRequestsGoOn) {
  // 3 MiB of map body: the server can send only the 2 MiB stream window
  // until we read; a registration still goes through meanwhile.
  ASSERT_TRUE(server_->command({{"cmd", "map_fill"}, {"bytes", 3 * 1048576}}));
  run([&]() -> base::Task<void> {
    auto client = co_await control_connect(target_, key_, false, long_timing());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) co_return;
    const MapPollRequest map_req;  // named: g++ 12 mishandles temporaries in a co_await
    auto stream = co_await control_map(*client, map_req);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    // Nothing has been taken from stream->body yet, so the server must stop at exactly the stream
    // window, 2,097,152 of its 3,145,728 bytes. Reading before this point would return window and
    // change the count.
    auto stalled = server_->wait_for("map_sent", 5s);
    EXPECT_TRUE(stalled);
    if (stalled) {
      EXPECT_EQ((*stalled)["bytes"], 2097152);
    }
    const RegisterNodeRequest reg_req;
    auto reg = co_await control_register(*client, reg_req);
    EXPECT_TRUE(reg.ok()) << error_of(reg);
    // Taking the bytes gives the window back and the rest arrives.
    std::size_t got = 0;
    // The loop stops at the expected count and does not wait for the end of the body. An error or
    // an early end also leaves it, and the comparison below then shows how much arrived. The last
    // 1 MiB can come only if reading gives window back to the server.
    while (got < 3 * 1048576) {
      auto chunk = co_await stream->body.next();
      if (!chunk.ok() || !*chunk) break;
      got += (*chunk)->size();
    }
    EXPECT_EQ(got, 3u * 1048576);
  });
}

// Bytes already received have to be kept in the stream object and not in the read coroutine, which
// is destroyed by the timeout.
TEST_F(ControlChannel, AbandonedMapReadLosesNothing) {
  const Json a = msg("a.example");
  // "end" is false so that the body stays open. Otherwise the first read would meet the end of the
  // stream instead of waiting, and map_more would have nothing to add to.
  map_replies({{{"status", 200}, {"end", false}, {"frames", {{{{"json", a["json"]}, {"slice", {0, 10}}}}}}}});
  run([&]() -> base::Task<void> {
    auto client = co_await control_connect(target_, key_, false, long_timing());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) co_return;
    MapPollRequest req;
    req.stream = true;
    auto stream = co_await control_map(*client, req);
    EXPECT_TRUE(stream.ok());
    if (!stream.ok()) co_return;
    // The read waits for the rest of the message and is abandoned; whether
    // the first ten bytes came before that or not, none may be lost.
    auto first = co_await base::with_timeout(100ms, read_map_message(*stream));
    // An empty optional means that the time ran out; any result of the read, even an error, would
    // have a value.
    EXPECT_FALSE(first.has_value());
    // The slice starts at 10, just where the first one stopped, so the two parts make up the
    // message exactly once.
    EXPECT_TRUE(server_->command({{"cmd", "map_more"},
                                  {"frames", {{{{"json", a["json"]}, {"slice", {10, 1000}}}}, {msg("b.example")}}}}));
    // Had any of the first ten bytes been lost, the first message could not be put together. The
    // second one shows that the reader also stands at the right boundary afterwards.
    for (const char* want : {"a.example", "b.example"}) {
      auto m = co_await read_map_message(*stream);
      // If the stream ended early, m is a good result without a message and the text printed here
      // is "<ok>".
      EXPECT_TRUE(m.ok() && *m) << error_of(m);
      if (m.ok() && *m) {
        EXPECT_EQ((*m)->domain, want);
      }
    }
  });
}

// One row of the set-up table. short_limit is a pointer to a ControlTiming member, so a row can
// name the limit it is about; null leaves all limits at their defaults.
struct FailureCase {
  const char* name;
  Json command;  // sent to the stand-in before connecting
  std::string want;
  // The one limit the case runs into; the others stay long, so that a slow
  // stand-in on a loaded machine does not trip a limit the case is not about.
  Duration ControlTiming::*short_limit = nullptr;
};

// All rows run against the same server, and a command stays in force until another replaces it.
// The order therefore matters: a connection fetches the key before it upgrades, so the row that
// restores the normal key reply must come before the upgrade rows.
TEST_F(ControlChannel, SetUpFailures) {
  // A key reply ends when the server closes, so complete JSON on a connection kept open still runs
  // into the time limit. With "noise", "none" closes after the head while "silent" keeps the
  // connection open, which separates the early-end errors from the timeouts. The last row puts the
  // Noise response directly behind the blank line: bytes read along with the head must be passed
  // on to the handshake.
  const std::vector<FailureCase> cases = {
      {"key kept open", {{"cmd", "key_reply"}, {"text", "HTTP/1.1 200 OK\r\n\r\n{}"}, {"keep_open", true}},
       "/key 逾時", &ControlTiming::key_reply},
      {"key too large", {{"cmd", "key_reply"}, {"text", "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxKeyReply, ' ')}},
       "/key 回應過大"},
      {"key not 200", {{"cmd", "key_reply"}, {"text", "HTTP/1.1 204 No Content\r\n\r\n"}},
       "/key 回應不是 200：HTTP/1.1 204 No Content"},
      {"empty key",
       {{"cmd", "key_reply"}, {"text", "HTTP/1.0 200 OK\r\n\r\n{\"legacyPublicKey\":\"\",\"publicKey\":\"\"}"}},
       "伺服器沒給 Noise 公鑰"},
      {"key back to normal", {{"cmd", "key_reply"}, {"text", nullptr}}, "<connected>"},
      {"upgrade 200", {{"cmd", "upgrade"}, {"head", "HTTP/1.1 200 OK\r\n\r\n"}, {"noise", "none"}},
       "伺服器沒有升級到控制協定：HTTP/1.1 200 OK"},
      {"upgrade HTTP/1.0 101",
       {{"cmd", "upgrade"}, {"head", "HTTP/1.0 101 Switching Protocols\r\n\r\n"}, {"noise", "none"}},
       "伺服器沒有升級到控制協定：HTTP/1.0 101 Switching Protocols"},
      {"head never ends",
       {{"cmd", "upgrade"}, {"head", "HTTP/1.1 101 Switching Protocols\r\n"}, {"noise", "silent"}},
       "/ts2021 升級回應逾時", &ControlTiming::upgrade_head},
      {"head too long",
       {{"cmd", "upgrade"}, {"head", "HTTP/1.1 101 x\r\n" + std::string(20000, 'h')}, {"noise", "silent"}},
       "HTTP 標頭太長"},
      {"closed inside the head", {{"cmd", "upgrade"}, {"head", "HTTP/1.1 101 x\r\n"}, {"noise", "none"}},
       "連線在標頭讀完前就關了"},
      {"closed after the head", {{"cmd", "upgrade"}, {"noise", "none"}}, "early eof"},
      {"silent after the head", {{"cmd", "upgrade"}, {"noise", "silent"}}, "Noise 回應逾時",
       &ControlTiming::noise_response},
      {"head and response in one segment", {{"cmd", "upgrade"}, {"noise", "same_segment"}}, "<connected>"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(server_->command(c.command)) << c.name;
    // Made anew for each row, so a shortened limit does not carry over to the next.
    ControlTiming timing;
    // The member access binds tighter than the pointer-to-member operator, so this sets the field
    // of timing that c.short_limit points to.
    if (c.short_limit) timing.*c.short_limit = 500ms;
    EXPECT_EQ(connect_error(timing), c.want) << c.name;
  }
}

TEST(ControlChannelTls, CertificateRules) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("pemvo-control-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto pki = test_support::TestPki::create(dir);
  ASSERT_TRUE(pki.ok()) << pki.error().report();
  auto issued = pki->issue("server", {"IP:127.0.0.1"});
  auto self = pki->self_signed("self", {"IP:127.0.0.1"});
  ASSERT_TRUE(issued.ok() && self.ok());
  // OpenSSL takes its default CA file from this variable. It holds for the whole process, so it is
  // set before the first connection and removed at the end.
  setenv("SSL_CERT_FILE", pki->ca_file().c_str(), 1);

  // The closure is a temporary that lives until block_on has returned, so its captured references
  // stay valid while the coroutine runs.
  auto connect = [](std::uint16_t port, bool insecure) {
    base::Runtime rt;
    return rt.block_on([&]() -> base::Task<std::string> {
      const ControlServer server{"127.0.0.1", port, true};
      auto c = co_await control_connect(server, machine_key(), insecure, long_timing());
      co_return c.ok() ? "<connected>" : c.error().message();
    }());
  };
  auto good = start_server({"--cert", issued->cert.string(), "--key", issued->key.string()});
  ASSERT_TRUE(good);
  EXPECT_EQ(connect(good->ready()["port"].get<int>(), false), "<connected>");

  auto bad = start_server({"--cert", self->cert.string(), "--key", self->key.string()});
  ASSERT_TRUE(bad);
  const auto port = static_cast<std::uint16_t>(bad->ready()["port"].get<int>());
  // Only part of the text is compared, because the verification error is embedded in a longer
  // message.
  EXPECT_NE(connect(port, false).find("certificate verify failed"), std::string::npos);
  // Same server and same certificate as the line before: only the insecure flag differs, so it
  // alone lets the connection through.
  EXPECT_EQ(connect(port, true), "<connected>");
  unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

TEST(ControlChannelTls, SilentHandshakeTimesOut) {
  // A listener that accepts and never answers the ClientHello.
  base::Runtime rt;
  const std::string got = rt.block_on([]() -> base::Task<std::string> {
    namespace asio = boost::asio;
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back on the next line.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // Declared outside the accepting coroutine so that the accepted connection stays open. If it
    // were closed, the client would see a lost connection instead of a timeout.
    asio::ip::tcp::socket held(ex);
    auto accept = [&]() -> base::Task<void> { held = co_await acceptor.async_accept(asio::use_awaitable); };
    const ControlServer server{"127.0.0.1", port, true};
    ControlTiming timing;
    timing.tls_handshake = 500ms;
    // select returns with whichever task finishes first. The second accepts the connection and
    // then waits on a Notify that nobody signals, so only control_connect can finish once the
    // connection is accepted.
    auto r = co_await base::select(
        control_connect(server, machine_key(), false, timing),
        [&]() -> base::Task<void> {
          co_await accept();
          base::Notify never;
          co_await never.wait();
        }());
    // Index 0 is control_connect. If the other task ended first, "?" fails both checks below.
    if (r.index() != 0) co_return std::string("?");
    auto& c = std::get<0>(r);
    co_return c.ok() ? std::string("<connected>") : c.error().message();
  }());
  // Searching backwards from position 0 tests for a prefix. The port changes from run to run, so
  // the text before and after it is checked separately.
  EXPECT_EQ(got.rfind("和 127.0.0.1:", 0), 0u) << got;
  EXPECT_NE(got.find(" 的 TLS 握手逾時"), std::string::npos) << got;
}

}  // namespace
}  // namespace pemvo::control
