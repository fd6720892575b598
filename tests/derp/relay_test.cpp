// The relay connection against the Python stand-in (tests/fixtures/mesh):
// key exchange and its failures, relaying between two clients through the
// path selection, pings while the writer is held back, and the ends of the
// reader and writer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/random.h"
#include "control/channel.h"
#include "derp/box.h"
#include "derp/key_exchange.h"
#include "meshsock/derp_tasks.h"
#include "meshsock/meshsock.h"
#include "test_support/fixture_process.h"

namespace pemvo::meshsock {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// One io thread for every task of a test; the test thread does the blocking
// waits on the stand-in.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~IoThread() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  template <typename T>
  std::future<T> spawn(base::Task<T> task) {
    return asio::co_spawn(ctx_, std::move(task), asio::use_future);
  }
  template <typename T>
  T run(base::Task<T> task) {
    std::optional<T> out;
    auto f = spawn(store(std::move(task), out));
    if (f.wait_for(10s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    f.get();
    return std::move(*out);
  }

 private:
  template <typename T>
  static base::Task<void> store(base::Task<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

std::unique_ptr<FixtureProcess> start_relay() {
  auto p = FixtureProcess::start({"/usr/bin/python3", PEMVO_SOURCE_DIR "/tests/fixtures/mesh/derp_server.py"});
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().report());
  return p.ok() ? std::move(*p) : nullptr;
}

wg::Key32 random_key() {
  wg::Key32 k{};
  base::OsRandom::instance().fill(k);
  return k;
}

std::string hex(std::span<const std::uint8_t> b) { return base::hex_encode(b.data(), b.size()); }

// TCP, the /derp upgrade, then the key exchange: what the node's relay
// client does before it starts the reader and writer.
base::Task<base::Result<std::shared_ptr<derp::ByteStream>>> connect_relay(std::uint16_t port, wg::Key32 node_private) {
  // Named arguments: g++ 12 loses braced temporaries across co_await.
  const control::ControlServer server{"127.0.0.1", port, false};
  const std::vector<std::string> no_alpn;
  const control::ControlTiming timing;
  PEMVO_CO_TRY(auto stream, co_await control::open_control_stream(server, false, no_alpn, timing));
  const std::string request = "GET /derp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n\r\n";
  PEMVO_CO_CHECK(co_await ts2021::write_all(
      *stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    std::uint8_t c = 0;
    PEMVO_CO_TRY(std::size_t n, co_await stream->read_some(std::span(&c, 1)));
    if (n == 0) co_return base::Error("closed before the head ended");
    head.push_back(static_cast<char>(c));
  }
  if (!head.starts_with("HTTP/1.1 101")) co_return base::Error("no upgrade: " + head);
  PEMVO_CO_CHECK(co_await derp::derp_key_exchange(*stream, node_private, base::OsRandom::instance()));
  co_return std::shared_ptr<derp::ByteStream>(std::move(stream));
}

// A connected client: its stream, its queues' far ends, its tasks.
struct Client {
  wg::Key32 private_key = random_key();
  wg::Key32 public_key = derp::public_key_of(private_key);
  std::shared_ptr<derp::ByteStream> stream;
  std::optional<base::Sender<RelayItem>> relay_tx;
  std::optional<base::Receiver<RelayItem>> relay_rx;
  std::optional<base::Receiver<RelayItem>> received;
  std::optional<base::Sender<PingPayload>> pong_tx;
  std::optional<base::Receiver<PingPayload>> pong_rx;
  std::future<void> reader, writer;

  void connect(IoThread& io, FixtureProcess& relay) {
    auto s = io.run(connect_relay(relay.ready()["port"].get<std::uint16_t>(), private_key));
    ASSERT_TRUE(s.ok()) << s.error().report();
    stream = std::move(s).value();
    auto ev = relay.wait([&](const Json& e) { return e["ev"] == "derp_client" && e["key"] == hex(public_key); }, 5s);
    ASSERT_TRUE(ev);
    // The stand-in opened our sealed client information with its own box.
    EXPECT_EQ((*ev)["info"].get<std::string>(), derp::kClientInfoText);
    auto [rtx, rrx] = base::channel<RelayItem>(kRelayQueueCapacity);
    auto [vtx, vrx] = base::channel<RelayItem>(kReceiveQueueCapacity);
    auto [ptx, prx] = base::channel<PingPayload>(kPongQueueCapacity);
    relay_tx = std::move(rtx);
    relay_rx = std::move(rrx);
    received = std::move(vrx);
    pong_rx = std::move(prx);
    reader = io.spawn(derp_reader_task(stream, std::move(vtx), std::move(ptx)));
  }
  void start_writer(IoThread& io) {
    writer = io.spawn(derp_writer_task(stream, std::move(*relay_rx), std::move(*pong_rx)));
    relay_rx.reset();
    pong_rx.reset();
  }
};

bool ends_soon(std::future<void>& f) { return f.valid() && f.wait_for(5s) == std::future_status::ready; }

TEST(DerpRelay, TwoClientsRelayThroughThePathSelection) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  IoThread io;
  Client a, b;
  a.connect(io, *relay);
  b.connect(io, *relay);
  a.start_writer(io);
  b.start_writer(io);

  // A peer the map does not hold goes through the relay.
  struct NoSocket final : DatagramSocket {
    bool try_send_to(const SocketAddress&, std::span<const std::uint8_t>) override { return false; }
    base::Task<base::Result<std::pair<std::size_t, SocketAddress>>> receive_from(std::span<std::uint8_t>) override {
      co_return base::Error("none");
    }
    SocketAddress local_address() const override { return {}; }
  };
  auto ms = meshsock_new([](const wg::Key32&, std::span<const std::uint8_t>, std::span<const std::uint8_t>) {},
                         random_key(), a.public_key, std::make_shared<NoSocket>());
  meshsock_set_derp(*ms, std::move(*a.relay_tx));
  a.relay_tx.reset();
  const Bytes datagram(1200, 0x5A);
  send_to_peer(*ms, b.public_key, datagram, std::chrono::steady_clock::now());
  EXPECT_EQ(ms->relay_sent.load(), 1u);
  auto got = io.run(b.received->receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->node_key, a.public_key);
  EXPECT_EQ(got->datagram, datagram);

  // Frame sizes at the edges: an empty frame (ignored), a RecvPacket of
  // exactly 32 bytes (an empty datagram) and one of the largest payload.
  const Bytes largest(derp::kMaxDerpPayload - 32, 0x77);
  ASSERT_TRUE(relay->command({{"cmd", "derp_send"},
                              {"to", hex(b.public_key)},
                              {"frames",
                               {{{"type", 0x20}, {"hex", ""}},
                                {{"type", 5}, {"hex", hex(a.public_key)}},
                                {{"type", 5}, {"hex", hex(a.public_key) + hex(largest)}}}}}));
  got = io.run(b.received->receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->datagram.empty());
  got = io.run(b.received->receive());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->datagram, largest);

  // The writer ends once the last relay sender goes.
  meshsock_set_derp(*ms, std::nullopt);
  EXPECT_TRUE(ends_soon(a.writer));
}

TEST(DerpRelay, NinePingsWhileTheWriterIsHeldGiveEightPongs) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  IoThread io;
  Client c, other;
  c.connect(io, *relay);
  other.connect(io, *relay);
  Json frames = Json::array();
  for (int i = 1; i <= 9; ++i) frames.push_back({{"type", 0x12}, {"hex", fmt::format("0{}0{}0{}0{}0{}0{}0{}0{}", i, i, i, i, i, i, i, i)}});
  // Pings of the wrong length and frames of other types change nothing.
  frames.push_back({{"type", 0x12}, {"hex", "01020304050607"}});
  frames.push_back({{"type", 0x12}, {"hex", "010203040506070809"}});
  frames.push_back({{"type", 5}, {"hex", std::string(62, 'a')}});  // 31 bytes
  for (int t : {6, 8, 0x20}) frames.push_back({{"type", t}, {"hex", "00"}});
  // A marker behind them: once it is received, every ping was read.
  frames.push_back({{"type", 5}, {"hex", hex(other.public_key) + "ff"}});
  ASSERT_TRUE(relay->command({{"cmd", "derp_send"}, {"to", hex(c.public_key)}, {"frames", frames}}));
  auto marker = io.run(c.received->receive());
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->datagram, Bytes{0xFF});
  EXPECT_EQ(c.pong_rx->size(), kPongQueueCapacity);
  EXPECT_EQ(c.received->size(), 0u);

  c.start_writer(io);
  ASSERT_TRUE(relay->command({{"cmd", "derp_send"}, {"to", hex(c.public_key)},
                              {"frames", {{{"type", 0x12}, {"hex", "0102030405060708"}}}}}));
  ASSERT_TRUE(relay->wait([](const Json& e) { return e["ev"] == "derp_pong" && e["data"] == "0102030405060708"; }, 5s));
  std::vector<std::string> pongs;
  for (const auto& e : relay->all([](const Json& e) { return e["ev"] == "derp_pong"; }))
    pongs.push_back(e["data"].get<std::string>());
  std::vector<std::string> want;
  for (int i = 1; i <= 8; ++i) want.push_back(fmt::format("0{}0{}0{}0{}0{}0{}0{}0{}", i, i, i, i, i, i, i, i));
  want.push_back("0102030405060708");
  EXPECT_EQ(pongs, want);
}

TEST(DerpRelay, ServerClosingEndsTheReaderThenTheWriter) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  IoThread io;
  Client c;
  c.connect(io, *relay);
  c.start_writer(io);
  base::log::Capture log("pemvo_wg::derp=debug");
  ASSERT_TRUE(relay->command({{"cmd", "derp_close"}, {"to", hex(c.public_key)}}));
  ASSERT_TRUE(ends_soon(c.reader));
  EXPECT_TRUE(log.contains("DERP 連線結束 error=early eof")) << log.text();
  EXPECT_TRUE(ends_soon(c.writer));  // its pong queue closed
  EXPECT_FALSE(io.run(c.received->receive()).has_value());
  // The relay queue is closed with the writer: offers fail at once.
  EXPECT_EQ(c.relay_tx->try_send(RelayItem{}), base::TrySend::Closed);
}

TEST(DerpRelay, KeyExchangeFailures) {
  auto relay = start_relay();
  ASSERT_TRUE(relay);
  IoThread io;
  const std::uint16_t port = relay->ready()["port"].get<std::uint16_t>();
  struct Row {
    const char* mode;
    const char* text;
  } rows[] = {
      {"bad_server_key", "DERP 伺服器金鑰格式不對"},
      {"low_order_key", "DERP 伺服器金鑰格式不對"},
      {"no_server_info", "DERP 拒絕這把金鑰（節點沒註冊或已過期？）"},
      {"bad_server_info", "DERP ServerInfo 解不開"},
      {"oversize", "DERP 幀過大 66593"},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(relay->command({{"cmd", "derp_mode"}, {"mode", r.mode}}));
    auto s = io.run(connect_relay(port, random_key()));
    ASSERT_FALSE(s.ok()) << r.mode;
    EXPECT_EQ(s.error().message(), r.text) << r.mode;
  }
  // The ClientInfo the stand-in took was always 104 bytes.
  EXPECT_TRUE(relay->all([](const Json& e) { return e["ev"] == "derp_bad_client_info"; }).empty());
}

}  // namespace
}  // namespace pemvo::meshsock
