// The TLS client against `openssl s_server` on loopback, with certificates
// made for the test. The fixture decodes every ClientHello it receives, so
// the tests also see what the client offered (versions, SNI, ALPN).
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async.h"
#include "net/tls_stream.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"

namespace pemvo::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::Result;
using base::Task;
using namespace std::chrono_literals;
using test_support::CertFiles;
using test_support::FixtureProcess;

// One set serves the whole suite. The authority is created inside `dir`, and servers get the
// certificate and key as paths on their command line, so the set has to outlive every server
// started from it.
struct Certs {
  test_support::TempDir dir;
  CertFiles good;      // signed by the test authority for localhost, 127.0.0.1 and ::1
  CertFiles other;     // signed, for other.test and 127.0.0.2 only
  CertFiles expired;   // signed, names as `good`, no longer valid
  CertFiles self;      // self-signed, names as `good`
};

// Set as the last step of the suite's setup, so it is non-null only when every certificate was
// made.
Certs* g_certs = nullptr;

// Addresses need IP entries of their own, because a client checking an address does not match it
// against DNS entries.
const std::vector<std::string> kLocalNames = {"DNS:localhost", "IP:127.0.0.1", "IP:::1"};

class TlsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An ASSERT that fails returns from this function at once; until the release at the end, the
    // unique_ptr frees the set on that path.
    auto certs = std::make_unique<Certs>();
    auto pki = test_support::TestPki::create(certs->dir.path());
    ASSERT_TRUE(pki.ok()) << pki.error().report();
    auto good = pki->issue("good", kLocalNames);
    auto other = pki->issue("other", {"DNS:other.test", "IP:127.0.0.2"});
    auto expired = pki->issue("expired", kLocalNames, -1);
    auto self = pki->self_signed("self", kLocalNames);
    // Checked before the four results are dereferenced below.
    for (auto* r : {&good, &other, &expired, &self}) ASSERT_TRUE(r->ok()) << r->error().report();
    certs->good = *good;
    certs->other = *other;
    certs->expired = *expired;
    certs->self = *self;
    // The client trusts the system store through OpenSSL's default paths;
    // here that store is the test authority alone.
    setenv("SSL_CERT_FILE", pki->ca_file().c_str(), 1);
    // Without this OpenSSL would still search its built-in directory as well. Both variables have
    // to be set before a test builds a client config, since they are read when the default paths
    // are loaded.
    setenv("SSL_CERT_DIR", certs->dir.path().c_str(), 1);
    g_certs = certs.release();
  }
  static void TearDownTestSuite() {
    delete g_certs;
    g_certs = nullptr;
  }
};

// `extra` goes after the bare "--", for example {"-alpn", "http/1.1"}. When the server does not
// start, the failure is recorded here and the result is null, so callers assert on it before use.
std::unique_ptr<FixtureProcess> start_server(const CertFiles& cert, const std::string& host,
                                             const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/net/tls_server.py",
                                   "--cert", cert.cert, "--key", cert.key, "--host", host, "--"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto server = FixtureProcess::start(argv);
  EXPECT_TRUE(server.ok()) << server.error().report();
  return server.ok() ? std::move(*server) : nullptr;
}

// Connects and shakes hands; the server's ALPN choice on success.
Result<std::string> connect_once(const std::string& host, int port, const std::string& name,
                                 bool insecure, std::vector<std::string> alpn = {}) {
  // A config or name that is refused returns here, before any connection, and reaches the test as
  // the same kind of error as a failed handshake.
  PEMVO_TRY(auto config, tls_client_config(insecure, std::move(alpn)));
  PEMVO_TRY(auto server_name, ServerName::parse(name));
  base::Runtime rt;
  // The lambda is a temporary whose captures the coroutine uses while suspended. It lives to the
  // end of this full expression, and block_on returns only within it, so the references hold
  // throughout.
  return rt.block_on([&]() -> Task<Result<std::string>> {
    PEMVO_CO_TRY(TlsStream stream,
                 co_await tls_connect(host, static_cast<std::uint16_t>(port), server_name, *config,
                                      {.handshake_limit = 10s}));
    // Made into a string of its own because `stream` is destroyed when the coroutine ends.
    co_return std::string(selected_alpn(stream));
  }());
}

struct Case {
  const char* label;
  // A member pointer, applied to g_certs when the row runs.
  CertFiles Certs::*cert;
  const char* listen;  // the server's address; the client connects to it
  const char* name;    // the server name the client checks
  bool insecure;
  const char* error;         // nullptr: the handshake succeeds
  const char* sni;           // nullptr: no SNI offered
  std::vector<std::string> server_args = {};
};

TEST_F(TlsClientTest, CertificateAndNameChecks) {
  const std::vector<Case> cases = {
      {"dns name", &Certs::good, "127.0.0.1", "localhost", false, nullptr, "localhost"},
      {"ipv4 literal", &Certs::good, "127.0.0.1", "127.0.0.1", false, nullptr, nullptr},
      {"bracketed ipv6 literal", &Certs::good, "::1", "[::1]", false, nullptr, nullptr},
      {"certificate for another dns name", &Certs::other, "127.0.0.1", "localhost", false,
       "certificate verify failed: hostname mismatch", "localhost"},
      {"certificate for another ip", &Certs::other, "127.0.0.1", "127.0.0.1", false,
       "certificate verify failed: IP address mismatch", nullptr},
      {"ip checked is the name's, not the address connected to", &Certs::other, "127.0.0.1",
       "127.0.0.2", false, nullptr, nullptr},
      {"expired", &Certs::expired, "127.0.0.1", "localhost", false,
       "certificate verify failed: certificate has expired", "localhost"},
      {"self-signed", &Certs::self, "127.0.0.1", "localhost", false,
       "certificate verify failed: self-signed certificate", "localhost"},
      {"insecure takes self-signed", &Certs::self, "127.0.0.1", "localhost", true, nullptr,
       "localhost"},
      {"insecure takes expired for another name", &Certs::expired, "127.0.0.1", "other.test", true,
       nullptr, "other.test"},
      {"server with nothing newer than TLS 1.1", &Certs::good, "127.0.0.1", "localhost", false,
       "protocol version", "localhost", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh server for each row, so the hello read below can only come from this row's
    // connection.
    auto server = start_server(g_certs->*c.cert, c.listen, c.server_args);
    ASSERT_TRUE(server);
    const int port = server->ready()["port"];
    auto got = connect_once(c.listen, port, c.name, c.insecure);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      // `error` needs to be only a part of the message, so text around OpenSSL's reason does not
      // matter.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    } else {
      EXPECT_TRUE(got.ok()) << got.error().report();
    }
    // The client sends its hello before it sees a certificate, so rows whose handshake fails have
    // one too: the expired row still shows SNI "localhost". Rows that name an address expect null,
    // since SNI carries DNS names only.
    auto hello = server->wait_for("client_hello", 10s);
    ASSERT_TRUE(hello);
    if (c.sni) {
      EXPECT_EQ((*hello)["sni"], c.sni);
    } else {
      EXPECT_TRUE((*hello)["sni"].is_null()) << hello->dump();
    }
  }
}

TEST_F(TlsClientTest, OffersOnlyTls13And12AndTheAlpnListInOrder) {
  auto server = start_server(g_certs->good, "127.0.0.1", {"-alpn", "http/1.1"});
  ASSERT_TRUE(server);
  auto got = connect_once("127.0.0.1", server->ready()["port"], "localhost", false,
                          {"pemvo-ctl/1", "http/1.1"});
  ASSERT_TRUE(got.ok()) << got.error().report();
  // The server knows only the client's second choice, so the result shows what was negotiated and
  // not simply the first name offered.
  EXPECT_EQ(*got, "http/1.1");
  auto hello = server->wait_for("client_hello", 10s);
  ASSERT_TRUE(hello);
  // A TLS 1.3 hello keeps 0x0303 (TLS 1.2) in this old field; the real offer is in
  // supported_versions, where 0x0304 (TLS 1.3) comes first as the preferred one.
  EXPECT_EQ((*hello)["legacy_version"], 0x0303);
  EXPECT_EQ((*hello)["supported_versions"], (std::vector<int>{0x0304, 0x0303}));
  EXPECT_EQ((*hello)["alpn"], (std::vector<std::string>{"pemvo-ctl/1", "http/1.1"}));
}

// Also the one connect here that goes through the resolver (a host name, not
// an address).
TEST_F(TlsClientTest, NoAlpnChosenIsEmpty) {
  // Started without -alpn, the server leaves the client's offer unanswered; the handshake still
  // succeeds and the choice is the empty string.
  auto server = start_server(g_certs->good, "127.0.0.1");
  ASSERT_TRUE(server);
  auto got = connect_once("localhost", server->ready()["port"], "localhost", false, {"pemvo-ctl/1"});
  ASSERT_TRUE(got.ok()) << got.error().report();
  EXPECT_EQ(*got, "");
}

// A TCP peer on loopback that takes the ClientHello and then does what the
// test asks instead of answering.
enum class PeerDoes { Nothing, CloseAfterHello };

Result<TlsStream> handshake_with_peer(PeerDoes peer_does, std::chrono::milliseconds limit) {
  auto config = tls_client_config(false, {});
  if (!config.ok()) return std::move(config).error();
  auto name = ServerName::parse("localhost");
  base::Runtime rt;
  return rt.block_on([&]() -> Task<Result<TlsStream>> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(ex);
    // Connecting before accepting does not deadlock: the acceptor is already listening, and the
    // kernel completes the connection into its queue.
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
    // Kept in a named variable because the running coroutine reaches `peer` and `peer_does`
    // through this closure; a temporary would be gone after the spawn statement.
    auto peer_task = [&]() -> Task<void> {
      std::array<std::uint8_t, 5> header{};
      co_await asio::async_read(peer, asio::buffer(header), asio::use_awaitable);
      // Bytes 3 and 4 of a TLS record header are the body length, high byte first: 0x01 and 0x2c
      // give 300.
      std::vector<std::uint8_t> body((header[3] << 8) | header[4]);
      co_await asio::async_read(peer, asio::buffer(body), asio::use_awaitable);
      // Everything read, so the end goes out as a clean FIN, not a reset.
      if (peer_does == PeerDoes::CloseAfterHello) peer.shutdown(tcp::socket::shutdown_send);
    };
    base::Notify peer_done;
    // The handler runs when the task ends by an exception too, so the wait below is released
    // either way.
    asio::co_spawn(ex, peer_task(), [&](std::exception_ptr) { peer_done.notify_one(); });
    auto result = co_await tls_handshake(std::move(client), **config, *name, limit);
    // The task uses locals of this frame, so the frame must not end first. With a silent peer the
    // task is done long before the handshake gives up, so this relies on an earlier notify being
    // kept. `peer` itself stays open until here, which is why the client meets silence and not an
    // end of stream.
    co_await peer_done.wait();
    co_return result;
  }());
}

TEST(TlsHandshake, SilentServerIsGivenUpAtTheLimit) {
  const auto limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = handshake_with_peer(PeerDoes::Nothing, limit);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "TLS handshake timed out");
  EXPECT_EQ(got.error().code(), std::errc::timed_out);
  // The lower bound catches giving up early; the five seconds above it leave room for a loaded
  // machine.
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 5s);
}

TEST(TlsHandshake, PeerClosingMidHandshakeIsEof) {
  // The limit is far longer than the close takes, so that a timeout does not hide the end of
  // stream.
  auto got = handshake_with_peer(PeerDoes::CloseAfterHello, 10s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "tls handshake eof");
}

TEST(TcpConnect, RefusedPortGivesTheSystemError) {
  base::Runtime rt;
  auto got = rt.block_on([]() -> Task<Result<tcp::socket>> {
    std::uint16_t port;
    {
      // Binding to port 0 gets a free port from the system. The inner scope closes the acceptor
      // before the connect, leaving nobody listening there.
      tcp::acceptor closed(co_await asio::this_coro::executor, {asio::ip::make_address("::1"), 0});
      port = closed.local_endpoint().port();
    }
    co_return co_await tcp_connect("[::1]", port, 5s);
  }());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), std::errc::connection_refused);
  EXPECT_EQ(got.error().message(), "Connection refused");
}

// A listener whose accept queue is full drops new handshakes, so a connect
// to it stays under way: it fails at the limit, and once the queue has room
// it completes (the system sends the handshake again after about a second).
TEST(TcpConnect, ConnectionStillUnderWayIsAwaitedWithinTheLimit) {
  // ASSERT macros contain a plain `return`, which a coroutine may not use, so the coroutine
  // gathers its findings here and the checks follow outside.
  struct Outcome {
    std::uint16_t port = 0;
    std::optional<Result<tcp::socket>> late, waited;
    // The waited connection's peer, read while the listener still holds it.
    boost::system::error_code peer_error;
    std::uint16_t peer_port = 0;
  };
  base::Runtime rt;
  auto got = rt.block_on([]() -> Task<Outcome> {
    Outcome out;
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // The constructor already listened with the default backlog; listening again replaces it.
    listener.listen(0);  // room for one waiting connection
    out.port = listener.local_endpoint().port();
    tcp::socket queued(ex);
    // This completes without an accept and fills the queue.
    queued.connect(listener.local_endpoint());
    out.late = co_await tcp_connect("127.0.0.1", out.port, 200ms);
    // Room is made once the next attempt is under way.
    asio::steady_timer make_room(ex, 100ms);
    // Accepting takes `queued` out, and returns at once because it is already waiting. At 100ms
    // this comes before the dropped handshake is sent again, so that second try finds room.
    make_room.async_wait([&](boost::system::error_code) { (void)listener.accept(); });
    out.waited = co_await tcp_connect("127.0.0.1", out.port, 20s);
    if (out.waited->ok()) out.peer_port = (*out.waited)->remote_endpoint(out.peer_error).port();
    co_return out;
  }());
  ASSERT_FALSE(got.late->ok());
  EXPECT_EQ(got.late->error().code(), std::errc::timed_out);
  EXPECT_EQ(got.late->error().message(), "connect 127.0.0.1:" + std::to_string(got.port) + " timed out");
  ASSERT_TRUE(got.waited->ok()) << got.waited->error().report();
  EXPECT_FALSE(got.peer_error) << "handed over before it was connected: " << got.peer_error.message();
  EXPECT_EQ(got.peer_port, got.port);
}

TEST(ServerName, DnsNamesAndAddressLiterals) {
  struct Row {
    const char* text;
    std::optional<ServerName::Kind> kind;  // nullopt: refused
    const char* canonical = "";
  };
  using K = ServerName::Kind;
  // Accepted DNS names keep their case but lose a trailing dot, and IPv6 text is shortened:
  // "[0:0:0:0:0:0:0:1]" becomes "::1". Brackets go with IPv6 only. "1.2.3" and "10.0.0.1." are
  // refused, not taken as DNS names.
  const Row rows[] = {
      {"localhost", K::Dns, "localhost"},
      {"Control.Example-1.com", K::Dns, "Control.Example-1.com"},
      {"_srv.example.com.", K::Dns, "_srv.example.com"},
      {"127.0.0.1", K::Ip, "127.0.0.1"},
      {"::1", K::Ip, "::1"},
      {"[::1]", K::Ip, "::1"},
      {"[0:0:0:0:0:0:0:1]", K::Ip, "::1"},
      {"", std::nullopt},
      {"[127.0.0.1]", std::nullopt},
      {"[localhost]", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"a..b", std::nullopt},
      {"-a.example", std::nullopt},
      {"a-.example", std::nullopt},
      {"host:443", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"10.0.0.1.", std::nullopt},
      {"1.2.3", std::nullopt},
      {"\xe4\xbe\x8b.example", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = ServerName::parse(r.text);
    if (!r.kind) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code(), std::errc::invalid_argument);
      // A refused row has no value for the checks below to read.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().report();
    EXPECT_EQ(got->kind(), *r.kind);
    EXPECT_EQ(got->text(), r.canonical);
  }
  // A DNS label holds at most 63 bytes; these two sit on either side of that limit.
  EXPECT_FALSE(ServerName::parse(std::string(64, 'a') + ".example").ok());
  EXPECT_TRUE(ServerName::parse(std::string(63, 'a') + ".example").ok());
}

}  // namespace
}  // namespace pemvo::net
