// The agent's tunnel end to end, against anchors measured in the same run.
//
// The bench plays the tunnel server itself, natively: the TLS control side
// (hello_ok, routes, an `open` per visitor, pong), the relay that accepts the
// agent's data connections by their announcement, and public ports whose
// visitors are joined to those connections by the relay pipe. The agent is
// the real `pemvo-agent tunnel run`, a process of its own, so its memory is
// measured alone. Behind it: Debian nginx as the web origin, iperf3 as the
// TCP service. The anchors take the same pass-through: nginx as the same
// reverse proxy (a worker per thread the agent runs, the agent's 32 idle
// upstream connections shared among them), `socat -b 65536` in the agent's
// place for TCP, and a bare connect-and-write for announcements. HTTP/1.1 has a third side for
// context: nginx relaying bytes with no HTTP at all.
//
// Load runs alternate between the agent and its anchor, a few rounds each,
// each round starting with the next side, and each side reports its median,
// so a machine shared with other work, or left by the run before, weighs on
// all alike; each ratio comes with the least and most of the rounds' own
// ratios.
//
// Parts and switches: see kUsage.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../support/child_process.h"
#include "base/thread.h"
#include "platform/descriptor_table.h"
#include "rd_relay/tcp.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"
#include "tunnel/orders.h"
#include "tunnel/origin.h"

namespace {

// Every part runs unless its own switch leaves it out.
constexpr const char* kUsage =
    "usage: tunnel_bench [SECONDS] [--rounds N] [--agent PATH] [--compare-agent PATH] [--no-PART]...\n"
    "  SECONDS        seconds per load run, > 0 (default 5)\n"
    "  --rounds N     runs per side, the sides taking turns, each round starting with the\n"
    "                 next side (default 3); each ratio is the medians' with the least and\n"
    "                 most of the rounds' ratios\n"
    "  --agent PATH   the agent program (default: this build's pemvo-agent)\n"
    "  --compare-agent PATH\n"
    "                 a second agent program (another build, e.g. an earlier commit's) started\n"
    "                 as the HTTP/1.1 load's agent is, with a tunnel server of its own: that load\n"
    "                 takes it as a side more, the two builds' turns next to each other in each\n"
    "                 round, their places swapped from one round to the next, and sets the\n"
    "                 first's requests/s and p99 against it\n"
    "parts, each left out by its own switch:\n"
    "  --no-h1        HTTP/1.1 load: wrk, 32 connections, 1 KiB answers; an agent of its own\n"
    "                 against nginx as the same reverse proxy behind the same pass-through, set\n"
    "                 as the agent is: one worker per thread the agent runs (one per CPU it may\n"
    "                 use, at most 2), the agent's 32 idle upstream connections per origin shared\n"
    "                 among them, each request rewritten as the agent does (Host kept,\n"
    "                 X-Forwarded-For/-Real-IP/-Proto/-Host set, the tunnel's attribution fields\n"
    "                 removed), once with proxy_buffering and proxy_request_buffering off\n"
    "                 (streaming, as the agent) and once on (nginx's default); nginx relaying\n"
    "                 bytes with no HTTP for context. The proxy under test (the agent, each\n"
    "                 nginx) starts on a CPU of its own, the last the bench may use (so the agent\n"
    "                 runs one thread, and nginx one worker); the bench, its pass-through (a\n"
    "                 thread per other CPU but two, 1 to 4), wrk and the origin (nginx, 2\n"
    "                 workers) on the others, which the road of 32 busy connections needs for\n"
    "                 the proxy to be what limits the rate (with fewer than 4 CPUs all share them)\n"
    "  --no-h2        HTTP/2 load: h2load, 100 streams on one connection; the agent, nginx both\n"
    "                 ways as above, on CPUs of their own: 2 of 8 or more (the agent's 2 threads,\n"
    "                 nginx's 2 workers with 16 idle upstream connections each), 1 of 4 to 7\n"
    "  --no-http      both loads above\n"
    "  --no-big       the 1 GiB downloads and uploads over HTTP/1.1 and HTTP/2, with the agent's\n"
    "                 memory growth (the loads' switches leave these in)\n"
    "  --no-tcp       TCP orders: iperf3 through the agent (behind the bench's relay), against\n"
    "                 iperf3 to socat -b 65536 and to the service itself, both reached straight\n"
    "  --no-announce  open -> announcement at 200 orders/s: the agent's TCP orders against\n"
    "                 tunnel_announce_anchor, a program doing only an order's own steps with\n"
    "                 blocking calls (read the order line from its TLS connection, parse it,\n"
    "                 connect the local target, connect the relay, write the announcement), sent\n"
    "                 the same TLS-sealed JSON lines as the agent, interleaved with the agent's\n"
    "                 from the same server; a bare connect-and-write of the frame as the floor\n"
    "  --no-idle      agent memory per idle h1 relay connection and per idle TCP order\n";

}  // namespace

namespace asio = boost::asio;
namespace test_support = pemvo::test_support;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pemvo::bench::spawn;
using pemvo::bench::stop;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::string kRelayKey = "bench-key";

tcp::endpoint loopback(uint16_t port = 0) { return {asio::ip::make_address("127.0.0.1"), port}; }

uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, loopback());
  return a.local_endpoint().port();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// ---- the bench's tunnel server -------------------------------------------------

// Threads of their own for the pipes between visitors and what serves them
// (the agent's relay connections, an anchor's port), each pipe on one of
// them in turn, so that the bench's road is not what limits the rate: one
// thread piping both ways for 32 busy connections was.
class PipeThreads {
 public:
  explicit PipeThreads(int count) {
    for (int i = 0; i < count; ++i) {
      asio::io_context& io = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
      guards_.emplace_back(asio::make_work_guard(io));
      threads_.emplace_back([&io](const pemvo::base::CancelToken&) { io.run(); });
    }
  }
  ~PipeThreads() {
    for (auto& context : contexts_) context->stop();
  }
  PipeThreads(const PipeThreads&) = delete;
  PipeThreads& operator=(const PipeThreads&) = delete;

  // Pipes `a` and `b`, neither with anything outstanding, on the next thread.
  void pipe(tcp::socket a, tcp::socket b) {
    asio::io_context& io = *contexts_[next_++ % contexts_.size()];
    if (!pemvo::tunnel::move_socket(a, io.get_executor()) || !pemvo::tunnel::move_socket(b, io.get_executor())) {
      return;
    }
    asio::co_spawn(io, both_ways(std::move(a), std::move(b)), asio::detached);
  }

 private:
  static asio::awaitable<void> both_ways(tcp::socket a, tcp::socket b) {
    (void)co_await pemvo::rd_relay::relay_pipe_tcp(a, b);
  }

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<pemvo::base::OwnedThread> threads_;  // joined first, the contexts stopped
  size_t next_ = 0;  // the server's thread alone hands pipes out
};

class BenchServer {
 public:
  BenchServer(asio::io_context& io, const test_support::CertFiles& cert, PipeThreads& pipes)
      : io_(io), pipes_(pipes), tls_(ssl::context::tls_server), control_(io, loopback()), relay_(io, loopback()),
        anchor_orders_(io, loopback()) {
    tls_.use_certificate_chain_file(cert.cert.string());
    tls_.use_private_key_file(cert.key.string(), ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(
        tls_.native_handle(),
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char*, unsigned,
           void*) {
          static const unsigned char kProto[] = "pemvo-ctl/1";
          *out = kProto;
          *outlen = sizeof kProto - 1;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    asio::co_spawn(io_, serve_control(), asio::detached);
    asio::co_spawn(io_, accept_relay(), asio::detached);
    asio::co_spawn(io_, serve_anchor(), asio::detached);
  }

  // Where the announcement anchor program takes its orders from.
  uint16_t anchor_orders_port() const { return anchor_orders_.local_endpoint().port(); }
  bool wait_anchor(std::chrono::seconds limit) {
    return anchor_ready_future_.wait_for(limit) == std::future_status::ready;
  }

  uint16_t control_port() const { return control_.local_endpoint().port(); }
  void set_routes(json http) { routes_ = std::move(http); }
  bool wait_ready(std::chrono::seconds limit) {
    return ready_future_.wait_for(limit) == std::future_status::ready;
  }

  // A public port: each visitor becomes an `open` order of `mode`, joined
  // to the agent's relay data connection.
  uint16_t publish(std::string mode, std::string local) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, loopback());
    asio::co_spawn(io_, accept_visitors(acceptor, mode, local), asio::detached);
    return acceptor->local_endpoint().port();
  }
  // A public port piped straight to `target` (the anchors' road).
  uint16_t pass_through(uint16_t target) {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, loopback());
    asio::co_spawn(io_, accept_pass_through(acceptor, target), asio::detached);
    return acceptor->local_endpoint().port();
  }

  // A local service that accepts and holds every connection.
  uint16_t sink() {
    auto acceptor = std::make_shared<tcp::acceptor>(io_, loopback());
    asio::co_spawn(io_, hold_all(acceptor), asio::detached);
    return acceptor->local_endpoint().port();
  }

  // Orders and announcements on the server's thread: to the agent, or, as
  // TCP orders, to the anchor program.
  asio::awaitable<std::optional<tcp::socket>> order(std::string mode, std::string local, bool anchor = false) {
    const std::string uuid = "bench-" + std::to_string(++orders_);
    auto waiter = std::make_shared<Waiter>(io_);
    waiter->frame = pemvo::tunnel::relay_announcement(uuid, kRelayKey);
    waiter->times = anchor ? &anchor_ms_ : &announce_ms_;
    waiter->started = Clock::now();
    waiting_[uuid] = waiter;
    // The anchor is sent the very line the agent is, sealed the same way.
    std::string line = json{{"t", "open"}, {"uuid", uuid}, {"proxy", "bench"}, {"visitor", "198.51.100.1:1000"},
                            {"local", local}, {"mode", mode}, {"route", 0}}
                           .dump();
    if (anchor) {
      queue_line(anchor_.get(), anchor_lines_, std::move(line));
    } else {
      queue_line(agent_.get(), agent_lines_, std::move(line));
    }
    co_await waiter->arrived.async_wait(use_tuple);
    waiting_.erase(uuid);
    co_return std::move(waiter->socket);
  }
  // Times from the `open` line to its announcement read at the relay (ms),
  // of the agent's orders and of the anchor's.
  std::vector<double>& announce_ms() { return announce_ms_; }
  std::vector<double>& anchor_ms() { return anchor_ms_; }

  // The anchor: the calling thread connects to the same relay listener and
  // writes the frame itself; the time runs from before its connect to the
  // relay's reading the frame, as for an order. The connection is closed.
  double bare_announce(const std::string& uuid) {
    auto waiter = std::make_shared<Waiter>(io_);
    waiter->frame = pemvo::tunnel::relay_announcement(uuid, kRelayKey);
    std::promise<double> arrived;
    waiter->on_arrival = [&arrived](double ms) { arrived.set_value(ms); };
    std::promise<void> registered;
    asio::post(io_, [&] {
      waiting_[uuid] = waiter;
      registered.set_value();
    });
    registered.get_future().wait();
    waiter->started = Clock::now();
    tcp::socket c(bare_io_);
    c.connect(loopback(relay_port()));
    c.set_option(tcp::no_delay(true));
    asio::write(c, asio::buffer(waiter->frame));
    const double ms = arrived.get_future().get();
    asio::post(io_, [this, uuid] { waiting_.erase(uuid); });
    return ms;
  }
  int joined() const { return joined_.load(); }
  uint16_t relay_port() const { return relay_.local_endpoint().port(); }

 private:
  struct Waiter {
    explicit Waiter(asio::io_context& io) : arrived(io, Clock::time_point::max()) {}
    asio::steady_timer arrived;
    std::vector<uint8_t> frame;
    Clock::time_point started;
    std::optional<tcp::socket> socket;
    std::vector<double>* times = nullptr;   // where an order's time goes
    std::function<void(double)> on_arrival;  // the bare anchor's: told the time, keeps no socket
  };

  // Lines for one reader, written in order.
  struct Lines {
    std::vector<std::string> out;
    bool writing = false;
  };

  template <class Stream>
  void queue_line(Stream* stream, Lines& lines, std::string line) {
    lines.out.push_back(std::move(line) + "\n");
    if (!lines.writing && stream) {
      lines.writing = true;
      asio::co_spawn(io_, write_lines(*stream, lines), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> write_lines(Stream& stream, Lines& lines) {
    while (!lines.out.empty()) {
      std::string line = std::move(lines.out.front());
      lines.out.erase(lines.out.begin());
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line), use_tuple);
      if (ec) break;
    }
    lines.writing = false;
  }

  void send_line(std::string line) { queue_line(agent_.get(), agent_lines_, std::move(line)); }

  asio::awaitable<void> serve_anchor() {
    auto [ec, socket] = co_await anchor_orders_.async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    anchor_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), tls_);
    auto [hec] = co_await anchor_->async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    anchor_ready_.set_value();
  }

  asio::awaitable<void> serve_control() {
    auto [ec, socket] = co_await control_.async_accept(use_tuple);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true));
    agent_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(socket), tls_);
    auto [hec] = co_await agent_->async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    asio::streambuf in;
    for (;;) {
      auto [rec, n] = co_await asio::async_read_until(*agent_, in, '\n', use_tuple);
      if (rec) co_return;
      std::string line(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
      in.consume(n);
      const json msg = json::parse(line, nullptr, false);
      if (msg.is_discarded()) continue;
      if (msg["t"] == "hello") {
        send_line(json{{"t", "hello_ok"}, {"agent_id", 1}, {"relay_host", "127.0.0.1"},
                       {"relay_port", relay_port()}, {"relay_key", kRelayKey},
                       {"results", json::array()}}
                      .dump());
        send_line(json{{"t", "routes"}, {"http", routes_}}.dump());
        // Routes are applied once the ping after them is answered.
        send_line(R"({"t":"ping","ts":1})");
      } else if (msg["t"] == "pong" && msg["ts"] == 1) {
        ready_.set_value();
      } else if (msg["t"] == "ping") {
        send_line(json{{"t", "pong"}, {"ts", msg["ts"]}}.dump());
      }
    }
  }

  asio::awaitable<void> accept_relay() {
    for (;;) {
      auto [ec, socket] = co_await relay_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, read_announcement(std::move(socket)), asio::detached);
    }
  }

  // The frame header holds the payload length shifted left by two and the
  // header's own length minus one in its low two bits.
  asio::awaitable<void> read_announcement(tcp::socket socket) {
    std::vector<uint8_t> frame(1);
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(frame), use_tuple);
    if (ec) co_return;
    const size_t header = (frame[0] & 3) + 1;
    frame.resize(header);
    auto [hec, hn] = co_await asio::async_read(socket, asio::buffer(frame.data() + 1, header - 1), use_tuple);
    if (hec) co_return;
    uint32_t value = 0;
    for (size_t i = 0; i < header; ++i) value |= uint32_t{frame[i]} << (8 * i);
    frame.resize(header + (value >> 2));
    auto [pec, pn] = co_await asio::async_read(socket, asio::buffer(frame.data() + header, value >> 2), use_tuple);
    if (pec) co_return;
    for (auto& [uuid, waiter] : waiting_) {
      if (waiter->frame == frame && !waiter->socket) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - waiter->started).count();
        if (waiter->on_arrival) {
          waiter->socket.emplace(std::move(socket));
          waiter->on_arrival(ms);
          co_return;
        }
        waiter->times->push_back(ms);
        waiter->socket.emplace(std::move(socket));
        waiter->arrived.cancel();
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_visitors(std::shared_ptr<tcp::acceptor> acceptor, std::string mode,
                                        std::string local) {
    for (;;) {
      auto [ec, visitor] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, join_order(std::move(visitor), mode, local), asio::detached);
    }
  }

  asio::awaitable<void> join_order(tcp::socket visitor, std::string mode, std::string local) {
    auto relay = co_await order(mode, local);
    if (!relay) co_return;
    visitor.set_option(tcp::no_delay(true));
    relay->set_option(tcp::no_delay(true));
    ++joined_;
    pipes_.pipe(std::move(visitor), std::move(*relay));
  }

  asio::awaitable<void> hold_all(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      held_.push_back(std::move(socket));
    }
  }

  asio::awaitable<void> accept_pass_through(std::shared_ptr<tcp::acceptor> acceptor, uint16_t target) {
    for (;;) {
      auto [ec, visitor] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, pipe_to(std::move(visitor), target), asio::detached);
    }
  }

  asio::awaitable<void> pipe_to(tcp::socket visitor, uint16_t target) {
    tcp::socket out(io_);
    auto [ec] = co_await out.async_connect(loopback(target), use_tuple);
    if (ec) co_return;
    visitor.set_option(tcp::no_delay(true));
    out.set_option(tcp::no_delay(true));
    pipes_.pipe(std::move(visitor), std::move(out));
  }

  asio::io_context& io_;
  PipeThreads& pipes_;
  ssl::context tls_;
  tcp::acceptor control_;
  tcp::acceptor relay_;
  tcp::acceptor anchor_orders_;
  std::unique_ptr<ssl::stream<tcp::socket>> agent_;
  Lines agent_lines_;
  std::unique_ptr<ssl::stream<tcp::socket>> anchor_;
  Lines anchor_lines_;
  std::promise<void> anchor_ready_;
  std::future<void> anchor_ready_future_ = anchor_ready_.get_future();
  json routes_ = json::array();
  std::promise<void> ready_;
  std::future<void> ready_future_ = ready_.get_future();
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;
  uint64_t orders_ = 0;
  std::vector<double> announce_ms_;
  std::vector<double> anchor_ms_;
  asio::io_context bare_io_;
  std::atomic<int> joined_{0};
  std::vector<tcp::socket> held_;
};

// One TCP order, to the agent or to the anchor program, whose relay
// connection is kept in `slot`.
asio::awaitable<void> order_into(BenchServer& server, std::shared_ptr<std::optional<tcp::socket>> slot,
                                 std::string local, bool anchor) {
  std::string mode;
  *slot = co_await server.order(mode, local, anchor);
}

// ---- processes -------------------------------------------------------------------

// Resident and peak resident memory of a process, KiB.
struct Memory {
  long rss = 0;
  long peak = 0;
};
Memory memory_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string text;
  while (std::getline(f, text)) {
    std::istringstream fields(text);
    std::string key;
    long value = 0;
    fields >> key >> value;
    if (key == "VmRSS:") m.rss = value;
    if (key == "VmHWM:") m.peak = value;
  }
  return m;
}
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

std::string run(std::vector<std::string> argv) {
  auto out = test_support::run_command(argv);
  return out.ok() ? out->out : "";
}

std::unique_ptr<test_support::FixtureProcess> start_nginx(const test_support::CertFiles& cert,
                                                          std::vector<std::string> extra) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/tunnel/nginx_origin.py",
                                   "--cert", cert.cert.string(), "--key", cert.key.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto p = test_support::FixtureProcess::start(argv);
  if (!p.ok()) {
    std::fprintf(stderr, "nginx: %s\n", p.error().report().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

// ---- measurements ----------------------------------------------------------------

struct Load {
  double per_second = 0;
  double p99_ms = 0;
  double cpu_us = 0;  // CPU time the proxy under test spent per request
};

// ---- CPU time of processes (what a request costs on a machine that is busy
// anyway) ------------------------------------------------------------------------

std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(f, text);
  std::vector<std::string> fields;
  const size_t close = text.rfind(')');  // the name may hold blanks
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;  // fields[0] is the state (field 3 of the file)
}

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const pid_t pid = std::atoi(name.c_str());
    const auto fields = stat_fields(pid);
    if (fields.size() > 1) children[std::atoi(fields[1].c_str())].push_back(pid);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (pid_t child : children[tree[i]]) tree.push_back(child);
  }
  return tree;
}

// User and system CPU seconds of a process tree.
double cpu_seconds(pid_t root) {
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    const auto fields = stat_fields(pid);
    if (fields.size() > 12) total += (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
  }
  return total;
}

// Where an HTTP load runs: the proxy under test (the agent, or an nginx)
// on `own` CPUs of its own, the last the bench may use, and everything else
// (the bench with its pass-through threads, wrk, the origin) on the others,
// so that the proxy, not its road, is what limits the rate. With fewer than
// four CPUs all share them.
struct Placement {
  cpu_set_t all{};
  cpu_set_t proxy{};
  cpu_set_t rest{};
  int proxy_cpus = 0;
  int rest_cpus = 0;
  // The threads an agent started there runs (a CPU each, at most 2), and
  // so nginx's workers.
  int workers = 2;
  bool apart() const { return proxy_cpus > 0; }
};

Placement place_cpus(size_t own) {
  Placement p;
  if (sched_getaffinity(0, sizeof p.all, &p.all) != 0) return p;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &p.all)) cpus.push_back(cpu);
  }
  p.workers = static_cast<int>(std::clamp<size_t>(cpus.size(), 1, 2));
  if (cpus.size() < 4) return p;
  own = std::min(own, cpus.size() / 4);  // the others need three times as many
  p.workers = static_cast<int>(std::min<size_t>(own, 2));
  for (size_t i = 0; i < cpus.size(); ++i) CPU_SET(cpus[i], i + own >= cpus.size() ? &p.proxy : &p.rest);
  p.proxy_cpus = static_cast<int>(own);
  p.rest_cpus = static_cast<int>(cpus.size() - own);
  return p;
}

// What `start` returns, called with this thread confined to the proxy's
// CPUs of `placement`, which the processes it starts inherit: an agent counts the CPUs it may use when
// it sizes its run time.
template <class Start>
auto started_on(const Placement& placement, Start start) {
  if (!placement.apart()) return start();
  cpu_set_t before{};
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof placement.proxy, &placement.proxy);
  auto started = start();
  sched_setaffinity(0, sizeof before, &before);
  return started;
}

// Every thread of `root` and of the processes below it onto `cpus`.
void pin_tree(pid_t root, const cpu_set_t& cpus) {
  for (pid_t pid : process_tree(root)) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      sched_setaffinity(std::atoi(task.path().filename().c_str()), sizeof cpus, &cpus);
    }
  }
}

// Runs `load` and adds the CPU time `proxy` spent per request.
template <class Run>
Load with_cpu(pid_t proxy, Run load) {
  const double before = cpu_seconds(proxy);
  const auto start = Clock::now();
  Load l = load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double requests = l.per_second * elapsed;
  if (requests > 0) l.cpu_us = (cpu_seconds(proxy) - before) / requests * 1e6;
  return l;
}

double to_ms(const std::string& number, const std::string& unit) {
  const double v = std::stod(number);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

Load wrk(uint16_t port, int seconds) {
  const std::string out = run({"wrk", "-t2", "-c32", "-d" + std::to_string(seconds) + "s", "--latency",
                               "http://127.0.0.1:" + std::to_string(port) + "/k1"});
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.per_second = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) l.p99_ms = to_ms(m[1], m[2]);
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) {
    std::fprintf(stderr, "wrk reported errors:\n%s\n", out.c_str());
  }
  return l;
}

// One connection (one "h2" order) with 100 streams at a time.
Load h2load(uint16_t port, int seconds, const std::filesystem::path& log) {
  const std::string out = run({"h2load", "-c1", "-m100", "-D", std::to_string(seconds), "--warm-up-time=1",
                               "--log-file=" + log.string(), "http://127.0.0.1:" + std::to_string(port) + "/k1"});
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(finished in [0-9.]+\w+, ([0-9.]+) req/s)"))) {
    l.per_second = std::stod(m[1]);
  }
  // Each line: start time, status, duration in microseconds.
  std::vector<double> ms;
  std::ifstream f(log);
  double start = 0, duration = 0;
  int status = 0;
  while (f >> start >> status >> duration) ms.push_back(duration / 1000);
  l.p99_ms = percentile(ms, 0.99);
  if (out.find(" 0 failed, 0 errored") == std::string::npos) {
    std::fprintf(stderr, "h2load reported failures:\n%s\n", out.c_str());
  }
  return l;
}

// MB/s of one transfer, and the agent's peak memory growth during it (KiB).
struct Transfer {
  double mb_per_s = 0;
  long growth_kib = 0;
};

Transfer transfer(uint16_t port, bool h2, bool upload, const std::string& file, pid_t agent) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}"};
  if (h2) argv.push_back("--http2-prior-knowledge");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  if (upload) {
    argv.insert(argv.end(), {"-T", file, base + "/up/bench"});
  } else {
    argv.push_back(base + "/big");
  }
  // An upload leaves a gibibyte for the disk to write back; the next
  // transfer must not pay for the one before it.
  ::sync();
  const Memory before = memory_of(agent);
  reset_peak(agent);
  const auto start = Clock::now();
  const std::string code = run(argv);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long growth = memory_of(agent).peak - before.rss;
  if (code != "200" && code != "201" && code != "204") {
    std::fprintf(stderr, "curl answered %s\n", code.c_str());
    return Transfer{0, growth};  // a failed transfer moved nothing
  }
  return Transfer{1024.0 / seconds, growth};
}

double iperf(uint16_t port, int seconds) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const json j = json::parse(run({"iperf3", "-J", "-c", "127.0.0.1", "-p", std::to_string(port), "-t",
                                    std::to_string(seconds)}),
                               nullptr, false);
    if (!j.is_discarded() && j.contains("end") && j["end"].contains("sum_received")) {
      return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
    }
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

// KiB of agent memory per connection for `count` idle visitor connections
// to `port`, once the server has joined them all. They stay open in
// `visitors`: closed, they would give back memory while the next count runs.
double idle_cost(asio::io_context& visitors_io, BenchServer& server, uint16_t port, int count, pid_t agent,
                 std::vector<tcp::socket>& visitors) {
  const Memory before = memory_of(agent);
  const int joined_before = server.joined();
  for (int i = 0; i < count; ++i) {
    visitors.emplace_back(visitors_io);
    visitors.back().connect(loopback(port));
  }
  for (int i = 0; i < 3000 && server.joined() - joined_before < count; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);  // lets the agent's side settle after the last join
  const double per = static_cast<double>(memory_of(agent).rss - before.rss) / count;
  if (server.joined() - joined_before < count) std::fprintf(stderr, "only %d joined\n", server.joined() - joined_before);
  return per;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The orders of `groups` (sides run back to back) that start each at the
// next group: no side always runs first, on the machine as the round before
// left it.
std::vector<std::vector<int>> rotations(const std::vector<std::vector<int>>& groups) {
  std::vector<std::vector<int>> orders;
  for (size_t first = 0; first < groups.size(); ++first) {
    std::vector<int>& order = orders.emplace_back();
    for (size_t k = 0; k < groups.size(); ++k) {
      const auto& group = groups[(first + k) % groups.size()];
      order.insert(order.end(), group.begin(), group.end());
    }
  }
  return orders;
}

// `rounds` load runs on each of `sides` sides, by side, the sides taking
// turns: round i in the order of `orders[i % orders.size()]` (when none is
// given, 0, 1, ... starting at side i). `run(side)` measures one.
template <class Run>
std::vector<std::vector<Load>> take_turns(int rounds, int sides, Run run, std::vector<std::vector<int>> orders = {}) {
  if (orders.empty()) {
    std::vector<std::vector<int>> each;
    for (int side = 0; side < sides; ++side) each.push_back({side});
    orders = rotations(each);
  }
  std::vector<std::vector<Load>> runs(static_cast<size_t>(sides));
  for (int i = 0; i < rounds; ++i) {
    for (const int side : orders[static_cast<size_t>(i) % orders.size()]) {
      runs[static_cast<size_t>(side)].push_back(run(side));
    }
  }
  return runs;
}

double median_of(const std::vector<Load>& runs, double Load::*field) {
  std::vector<double> v;
  for (const Load& l : runs) v.push_back(l.*field);
  return median(v);
}

void line(const char* what, double ours, double anchor, const char* unit, const char* goal) {
  std::printf("  %-34s %10.2f %10.2f %-6s ratio %5.2f  (%s)\n", what, ours, anchor, unit,
              anchor > 0 ? ours / anchor : 0, goal);
}

// One side's runs against another's: the medians' ratio of requests/s, p99
// and CPU per request, each with the least and most of the rounds' ratios
// (round i of one against round i of the other, taken in the same round).
void against(const std::string& proto, const std::string& how, const std::vector<Load>& ours,
             const std::vector<Load>& other, const std::string& rate_goal, const std::string& p99_goal) {
  const auto compare = [&](const char* what, double Load::*field, const char* unit, const std::string& goal) {
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(ours.size(), other.size()); ++i) {
      if (other[i].*field > 0) ratios.push_back(ours[i].*field / other[i].*field);
    }
    std::string range = "-";
    if (!ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      char text[64];
      std::snprintf(text, sizeof text, "rounds %.3f-%.3f", ratios.front(), ratios.back());
      range = text;
    }
    line((proto + " " + what + ", " + how).c_str(), median_of(ours, field), median_of(other, field), unit,
         (goal + "; " + range).c_str());
  };
  compare("requests/s", &Load::per_second, "req/s", rate_goal);
  compare("p99", &Load::p99_ms, "ms", p99_goal);
  compare("CPU per request", &Load::cpu_us, "us", "context");
}

// The agent's load runs (`runs[0]`) against nginx streaming (`runs[1]`)
// and buffering (`runs[2]`).
void against_nginx(const std::string& proto, const std::vector<std::vector<Load>>& runs, const char* rate_goal,
                   const char* p99_goal) {
  against(proto, "nginx streaming", runs[0], runs[1], rate_goal, p99_goal);
  against(proto, "nginx buffering", runs[0], runs[2], rate_goal, p99_goal);
}

// Starts `program` as `pemvo-agent tunnel run` against `server`, its
// configuration and data under `dir`/`name`; -1 when it does not connect.
pid_t start_agent(BenchServer& server, const std::string& program, const test_support::TempDir& dir,
                  const test_support::TestPki& pki, const std::string& name) {
  const std::filesystem::path home = dir / name;
  std::filesystem::create_directories(home);
  std::ofstream(home / "agent.toml") << "server = \"127.0.0.1:" << server.control_port()
                                     << "\"\ntoken = \"bench\"\nname = \"bench\"\nauto_update = false\n"
                                     << "allow_targets = [\"127.0.0.1:*\"]\n";
  const pid_t agent = spawn({program, "tunnel", "run", "--config", (home / "agent.toml").string()},
                            {{"SSL_CERT_FILE", pki.ca_file().string()},
                             {"ProgramData", home.string()},
                             {"PEMVO_LOG", "warn"}});
  if (server.wait_ready(20s)) return agent;
  std::fprintf(stderr, "the agent %s did not connect\n", program.c_str());
  stop(agent);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 5, rounds = 3;
  std::string agent_program = std::string(PEMVO_BINARY_DIR) + "/agent/pemvo-agent";
  std::string compared_program;
  bool h1 = true, h2 = true, big = true, tcp_orders = true, announce = true, idle = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-http") h1 = h2 = false;
    else if (a == "--no-h1") h1 = false;
    else if (a == "--no-h2") h2 = false;
    else if (a == "--no-big") big = false;
    else if (a == "--no-tcp") tcp_orders = false;
    else if (a == "--no-announce") announce = false;
    else if (a == "--no-idle") idle = false;
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--agent" && i + 1 < argc) agent_program = argv[++i];
    else if (a == "--compare-agent" && i + 1 < argc) compared_program = argv[++i];
    else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && std::atoi(a.c_str()) > 0)
      seconds = std::atoi(a.c_str());
    else {
      // Anything else (--help included) would have run every iperf3 client
      // for 0 seconds, that is for ever.
      std::fputs(kUsage, a == "--help" ? stdout : stderr);
      return a == "--help" ? 0 : 2;
    }
  }
  for (const char* tool : {"wrk", "h2load", "curl", "iperf3", "socat", "nginx"}) {
    if (!test_support::have_program(tool) && !std::filesystem::exists(std::string("/usr/sbin/") + tool)) {
      std::fprintf(stderr, "%s is needed\n", tool);
      return 1;
    }
  }
  // Thousands of sockets for the idle runs.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // The bench's relay holds every order's connection: its own descriptor
  // table grows now, while it has one thread, not during the timed orders.
  pemvo::platform::reserve_descriptor_table(16384);
  signal(SIGPIPE, SIG_IGN);

  test_support::TempDir dir;
  auto pki = test_support::TestPki::create(dir.path());
  if (!pki.ok()) return 1;
  auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
  if (!cert.ok()) return 1;

  // Two workers, so that the origin keeps up with a proxy on two CPUs.
  auto origin = start_nginx(*cert, {"--big", std::to_string(1ll << 30), "--workers", "2"});
  const uint16_t origin_port = origin->ready()["port"].get<int>();
  const json routes = json::array({{{"name", "web"}, {"service", "127.0.0.1:" + std::to_string(origin_port)}}});

  // Where each HTTP load runs. HTTP/1.1's 32 busy connections cost their
  // road (wrk, the pass-through both ways, the origin) about twice what they
  // cost the proxy, and more in wake-ups: with the proxy on two of eight
  // CPUs the road set the rate (nginx relaying bytes went no faster than
  // either proxy), so that load gives the proxy one CPU. HTTP/2's one
  // connection leaves the road enough for a proxy on two.
  const Placement h1_place = place_cpus(1);
  const Placement h2_place = place_cpus(2);
  // nginx as the same reverse proxy, with the agent's means: as many
  // workers as an agent started on the load's CPUs runs threads, the
  // agent's 32 idle upstream connections per origin shared among them;
  // streaming as the agent does, and buffering as nginx does by default.
  const auto start_proxy = [&](const Placement& place, const char* buffering) {
    return started_on(place, [&] {
      return start_nginx(*cert, {"--proxy", "127.0.0.1:" + std::to_string(origin_port), "--workers",
                                 std::to_string(place.workers), "--keepalive", std::to_string(32 / place.workers),
                                 "--buffering", buffering});
    });
  };

  // A pipe thread per CPU of the rest but two, which wrk and the origin
  // need, and at least one.
  PipeThreads pipes(std::clamp(h2_place.rest_cpus - 2, 1, 4));
  asio::io_context io;
  BenchServer server(io, *cert, pipes);
  server.set_routes(routes);
  // HTTP/1.1's agent, and the compared build, have servers of their own,
  // so that their orders and announcements never mix with another's.
  std::optional<BenchServer> h1_server, compared_server;
  auto guard = asio::make_work_guard(io);
  pemvo::base::OwnedThread server_thread([&](const pemvo::base::CancelToken&) { io.run(); });

  std::vector<pid_t> agents;
  const auto stop_agents = [&] {
    for (const pid_t pid : agents) stop(pid);
  };
  // An agent connected to a new server of `slot` on `place`'s CPUs.
  const auto start_agent_on = [&](std::optional<BenchServer>& slot, const std::string& program,
                                  const Placement& place, const std::string& name) {
    slot.emplace(io, *cert, pipes);
    slot->set_routes(routes);
    const pid_t pid = started_on(place, [&] { return start_agent(*slot, program, dir, *pki, name); });
    if (pid > 0) agents.push_back(pid);
    return pid;
  };
  const pid_t agent = start_agent(server, agent_program, dir, *pki, "agent");
  if (agent < 0) return 1;
  agents.push_back(agent);
  const pid_t h1_agent = h1 ? start_agent_on(h1_server, agent_program, h1_place, "agent-h1") : -1;
  const pid_t compared = h1 && !compared_program.empty()
                             ? start_agent_on(compared_server, compared_program, h1_place, "compared")
                             : -1;
  if ((h1 && h1_agent < 0) || (!compared_program.empty() && h1 && compared < 0)) {
    stop_agents();
    return 1;
  }
  const uint16_t agent_h1 = server.publish("h1", "");
  const uint16_t agent_h2 = server.publish("h2", "");
  // The streaming nginx of the HTTP/2 load is also the 1 GiB bodies' anchor.
  auto proxy = start_proxy(h2_place, "off");
  const uint16_t anchor_h1 = server.pass_through(proxy->ready()["port"].get<int>());
  const uint16_t anchor_h2 = server.pass_through(proxy->ready()["tls_port"].get<int>());

  std::printf("tunnel bench, %d s per load run, medians of %d rounds; agent, anchor, ratio (goal)\n", seconds,
              rounds);
  if (h1 || h2) {
    std::printf("HTTP, 1 KiB answers (anchor: nginx as the reverse proxy behind the same pass-through)\n");
    if (h1) {
      auto streaming = start_proxy(h1_place, "off");
      auto buffering = start_proxy(h1_place, "on");
      // A side more for context: nginx relaying bytes only, the least a
      // proxy in that place can do, shows the rate the road itself allows.
      auto relay = started_on(h1_place, [&] {
        return start_nginx(*cert, {"--relay", "127.0.0.1:" + std::to_string(origin_port), "--workers",
                                   std::to_string(h1_place.workers)});
      });
      // The compared agent, when given, is a fifth side, its turn next to
      // the agent's, so that the two meet the same load.
      std::vector<std::pair<pid_t, uint16_t>> sides = {
          {h1_agent, h1_server->publish("h1", "")},
          {streaming->pid(), server.pass_through(streaming->ready()["port"].get<int>())},
          {buffering->pid(), server.pass_through(buffering->ready()["port"].get<int>())},
          {relay->pid(), server.pass_through(relay->ready()["port"].get<int>())}};
      // The two builds swap places each round, so that neither always
      // runs on the machine as the other left it.
      std::vector<std::vector<int>> orders;
      if (compared >= 0) {
        sides.emplace_back(compared, compared_server->publish("h1", ""));
        const auto first = rotations({{0, 4}, {1}, {2}, {3}});
        const auto second = rotations({{4, 0}, {1}, {2}, {3}});
        for (size_t i = 0; i < first.size(); ++i) orders.push_back(i % 2 == 0 ? first[i] : second[i]);
      }
      if (h1_place.apart()) {
        pin_tree(getpid(), h1_place.rest);
        for (const auto& [pid, port] : sides) pin_tree(pid, h1_place.proxy);
      }
      const auto h1_runs = take_turns(
          rounds, static_cast<int>(sides.size()),
          [&](int side) {
            const auto& [pid, port] = sides[static_cast<size_t>(side)];
            return with_cpu(pid, [&, port = port] { return wrk(port, seconds); });
          },
          orders);
      against_nginx("h1", h1_runs, ">= 1.05", "<= 1.1");
      line("h1 requests/s, nginx relaying bytes", median_of(h1_runs[0], &Load::per_second),
           median_of(h1_runs[3], &Load::per_second), "req/s", "context");
      if (compared >= 0) against("h1", "compared agent", h1_runs[0], h1_runs[4], "within 2 %", "context");
    }
    if (h2) {
      auto buffering = start_proxy(h2_place, "on");
      const std::array<std::pair<pid_t, uint16_t>, 3> sides = {
          {{agent, agent_h2},
           {proxy->pid(), anchor_h2},
           {buffering->pid(), server.pass_through(buffering->ready()["tls_port"].get<int>())}}};
      if (h2_place.apart()) {
        pin_tree(getpid(), h2_place.rest);
        for (const auto& [pid, port] : sides) pin_tree(pid, h2_place.proxy);
      }
      const auto h2_runs = take_turns(rounds, 3, [&](int side) {
        const auto& [pid, port] = sides[static_cast<size_t>(side)];
        return with_cpu(pid, [&, port = port] {
          return h2load(port, seconds, dir / ("h2-" + std::to_string(side) + ".log"));
        });
      });
      against_nginx("h2", h2_runs, ">= 1.2", "<= 1.0");
    }
    if (h1_place.apart()) pin_tree(getpid(), h1_place.all);
  }

  if (big) {
    std::printf("1 GiB bodies (agent memory growth: peak during the transfer over resident before)\n");
    const std::string upload = (dir / "upload").string();
    std::ofstream(upload).close();
    std::filesystem::resize_file(upload, 1ull << 30);
    for (const bool h2 : {false, true}) {
      for (const bool up : {false, true}) {
        // Medians of the rounds, the sides taking turns; the agent's
        // largest growth.
        std::vector<double> ours, nginx;
        long growth_kib = 0;
        for (int i = 0; i < rounds; ++i) {
          const Transfer t = transfer(h2 ? agent_h2 : agent_h1, h2, up, upload, agent);
          ours.push_back(t.mb_per_s);
          growth_kib = std::max(growth_kib, t.growth_kib);
          nginx.push_back(transfer(h2 ? anchor_h2 : anchor_h1, h2, up, upload, agent).mb_per_s);
        }
        const std::string what = std::string(h2 ? "h2 " : "h1 ") + (up ? "upload" : "download");
        line(what.c_str(), median(ours), median(nginx), "MiB/s", ">= 0.8");
        std::printf("  %-34s %10.1f MiB (goal <= 32)\n", (what + " agent memory growth").c_str(),
                    growth_kib / 1024.0);
      }
    }
  }

  if (tcp_orders) {
    std::printf("TCP orders (anchors reached straight: socat -b 65536; a direct loopback connection)\n");
    const uint16_t iperf_port = free_port();
    const pid_t iperf_server = spawn({"iperf3", "-s", "-p", std::to_string(iperf_port)});
    const uint16_t socat_port = free_port();
    const pid_t socat = spawn({"socat", "-b", "65536", "TCP-LISTEN:" + std::to_string(socat_port) + ",reuseaddr,fork",
                               "TCP:127.0.0.1:" + std::to_string(iperf_port)});
    std::this_thread::sleep_for(300ms);
    const uint16_t agent_tcp = server.publish("", "127.0.0.1:" + std::to_string(iperf_port));
    std::vector<double> direct, through_agent, through_socat;
    for (int i = 0; i < rounds; ++i) {
      direct.push_back(iperf(iperf_port, seconds));
      through_agent.push_back(iperf(agent_tcp, seconds));
      through_socat.push_back(iperf(socat_port, seconds));
    }
    line("TCP order Gbit/s vs socat", median(through_agent), median(through_socat), "Gbit/s", ">= 1.2");
    line("TCP order Gbit/s vs direct", median(through_agent), median(direct), "Gbit/s", ">= 0.8");
    stop(socat);
    stop(iperf_server);
  }

  // `open` to announcement at 200 orders/s, against the anchor program
  // doing only an order's own steps with blocking calls (its orders
  // interleaved with the agent's, from the same server thread, to the same
  // relay listener), and a bare connect-and-write of the frame as the floor.
  if (announce) {
    const std::string sink = "127.0.0.1:" + std::to_string(server.sink());
    const pid_t anchor = spawn({std::string(PEMVO_BINARY_DIR) + "/bench/tunnel/tunnel_announce_anchor",
                                std::to_string(server.anchor_orders_port()), std::to_string(server.relay_port()),
                                kRelayKey, pki->ca_file().string()});
    if (!server.wait_anchor(20s)) {
      std::fprintf(stderr, "the announcement anchor did not connect\n");
      stop(anchor);
      stop_agents();
      return 1;
    }
    constexpr size_t kOrders = 1000;
    std::promise<void> cleared;
    asio::post(io, [&] {
      server.announce_ms().clear();
      server.anchor_ms().clear();
      cleared.set_value();
    });
    cleared.get_future().wait();
    auto next = Clock::now();
    std::vector<std::shared_ptr<std::optional<tcp::socket>>> held;
    for (size_t i = 0; i < 2 * kOrders; ++i) {
      auto slot = std::make_shared<std::optional<tcp::socket>>();
      held.push_back(slot);
      asio::co_spawn(io, order_into(server, slot, sink, i % 2 == 1), asio::detached);
      next += 2500us;
      std::this_thread::sleep_until(next);
    }
    std::vector<double> ours, program;
    for (int i = 0; i < 1000 && (ours.size() < kOrders || program.size() < kOrders); ++i) {
      std::this_thread::sleep_for(10ms);
      std::promise<std::pair<std::vector<double>, std::vector<double>>> copy;
      asio::post(io, [&] { copy.set_value({server.announce_ms(), server.anchor_ms()}); });
      std::tie(ours, program) = copy.get_future().get();
    }
    stop(anchor);
    // The anchor, two ways: to the same relay listener, timed to the
    // relay's read as the orders are; and wholly on this thread (its own
    // listener, accepted and read synchronously: no thread is woken), for
    // context.
    std::vector<double> bare, in_thread;
    const auto frame = pemvo::tunnel::relay_announcement("bench-bare", kRelayKey);
    asio::io_context bare_io;
    tcp::acceptor bare_listener(bare_io, loopback());
    next = Clock::now();
    for (size_t i = 0; i < kOrders; ++i) {
      bare.push_back(server.bare_announce("bench-bare-" + std::to_string(i)));
      next += 5ms;
      std::this_thread::sleep_until(next);
      const auto start = Clock::now();
      tcp::socket c(bare_io);
      c.connect(bare_listener.local_endpoint());
      c.set_option(tcp::no_delay(true));
      asio::write(c, asio::buffer(frame));
      tcp::socket s = bare_listener.accept();
      std::vector<uint8_t> got(frame.size());
      asio::read(s, asio::buffer(got));
      in_thread.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
    line("open -> announcement p99 (200/s)", percentile(ours, 0.99), percentile(program, 0.99), "ms", "<= 1.3");
    line("open -> announcement p50 (200/s)", percentile(ours, 0.5), percentile(program, 0.5), "ms", "<= 1.3");
    line("  vs bare connect-and-write p99", percentile(ours, 0.99), percentile(bare, 0.99), "ms", "floor");
    line("  vs bare connect-and-write p50", percentile(ours, 0.5), percentile(bare, 0.5), "ms", "floor");
    line("  vs in-thread connect-and-read p99", percentile(ours, 0.99), percentile(in_thread, 0.99), "ms", "context");
    asio::post(io, [held] {
      for (auto& s : held) {
        if (*s) (*s)->close();
      }
    });
  }

  if (idle) {
    std::printf("Idle connections (agent resident memory per connection)\n");
    asio::io_context visitors_io;
    std::vector<tcp::socket> visitors;
    const double h1_each = idle_cost(visitors_io, server, agent_h1, 1000, agent, visitors);
    std::printf("  %-34s %10.1f KiB (goal <= 128)\n", "1,000 idle h1 relay connections", h1_each);
    const uint16_t agent_idle_tcp = server.publish("", "127.0.0.1:" + std::to_string(server.sink()));
    const double tcp_each = idle_cost(visitors_io, server, agent_idle_tcp, 1000, agent, visitors);
    std::printf("  %-34s %10.1f MiB (goal <= 160)\n", "1,000 idle TCP orders", tcp_each * 1000 / 1024);
  }

  stop_agents();
  guard.reset();
  io.stop();
  return 0;
}
