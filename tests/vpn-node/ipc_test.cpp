// The node's local channel, client side, against scripted servers on real
// abstract sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "platform/local_channel.h"
#include "vpn_node/instance.h"
#include "vpn_node/ipc.h"

namespace pemvo::vpn_node {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

// Runs one coroutine to its end on the calling thread and hands back its value. The wrapper
// coroutine stores the value through a pointer, because co_spawn runs the task but returns nothing
// itself.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  // Task and target are passed as parameters, which the coroutine frame keeps, instead of as
  // captures, which would live only as long as the lambda object.
  auto store = [](asio::awaitable<T> t, std::optional<T>* o) -> asio::awaitable<void> {
    o->emplace(co_await std::move(t));
  };
  // An exception from the task is rethrown out of io.run(), so the dereference of out below is not
  // reached without a value.
  asio::co_spawn(io, store(std::move(task), &out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  // run() leaves the context stopped once it is out of work. Without the restart a second call on
  // the same context, as in the backlog test, would return at once.
  io.restart();
  return std::move(*out);
}

// A key-file path of its own per test, so channel names never collide.
Path unique_key(const std::string& tag) {
  // The process id separates test processes running side by side. The counter separates the rows
  // of a table test, which use the same tag again.
  static std::atomic<int> n{0};
  return Path("/tmp/vpn-ipc-test-" + std::to_string(::getpid()) + "-" + tag + "-" + std::to_string(n++));
}

// Listens on the channel of `key` and answers one connection: reads the
// request line, then sends `reply` and closes.
class ScriptedNode {
 public:
  // Claims and listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until serve() accepts it.
  ScriptedNode(const Path& key, std::string reply) : reply_(std::move(reply)) {
    auto claim = claim_vpn_channel(key);
    EXPECT_TRUE(claim.ok()) << claim.error().report();
    claim_.emplace(std::move(*claim));
    auto fd = claim_->listen();
    EXPECT_TRUE(fd.ok());
    listen_fd_ = *fd;
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes first because serve() still uses the listening descriptor; closed earlier, its
  // number could be reused under the running accept.
  ~ScriptedNode() {
    thread_.join();
    ::close(listen_fd_);
  }
  // Waits for the server thread, so request_ is complete and no longer written to. An empty thread
  // takes its place, because the destructor joins again and joining a finished, already joined
  // thread object throws.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serve() {
    int fd = -1;
    // The listening socket may be non-blocking: EAGAIN means no client yet, so poll waits for one
    // before accept is tried again.
    while ((fd = ::accept(listen_fd_, nullptr, nullptr)) < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{listen_fd_, POLLIN, 0};
      ::poll(&p, 1, 10000);
    }
    ASSERT_GE(fd, 0);
    // Clears non-blocking mode, since a read failing with EAGAIN would end the loop below with
    // half a request.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Reading byte by byte stops exactly at the line feed, which is not stored. A client that
    // closes early ends the loop too.
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') request_.push_back(c);
    // size() counts embedded NUL bytes, so replies with a code line go out whole. The close that
    // follows is the client's end of stream.
    ASSERT_EQ(::write(fd, reply_.data(), reply_.size()), static_cast<ssize_t>(reply_.size()));
    ::close(fd);
  }
  std::string reply_;
  std::string request_;
  // Held for the whole life of the server. It is optional because the claim is only obtained
  // inside the constructor body.
  std::optional<platform::LocalChannelClaim> claim_;
  int listen_fd_ = -1;
  std::thread thread_;
};

TEST(VpnIpcName, EmptyPathAndShortHashes) {
  EXPECT_EQ(vpn_channel_name(Path("")), "pemvo-agent-vpn-cbf29ce484222325");
  // "a" hashes to af63dc4c8601ec8c; a hash with a leading zero nibble is
  // written without it. The first such among decimal numbers is searched.
  EXPECT_EQ(vpn_channel_name(Path("a")), "pemvo-agent-vpn-af63dc4c8601ec8c");
  bool found = false;
  for (int i = 0; i < 100000 && !found; ++i) {
    const std::string name = vpn_channel_name(Path(std::to_string(i)));
    const std::string hex = name.substr(std::string("pemvo-agent-vpn-").size());
    // Sixteen digits is the full width of a 64-bit hash, so a shorter text had leading zeros
    // dropped. About one value in sixteen is like that, which makes the loop's bound generous.
    found = hex.size() < 16;
    EXPECT_NE(hex.front(), '0') << name;
  }
  EXPECT_TRUE(found);
}

// Texts are compared byte by byte, which fixes the member order and the lack of spaces. The line
// feed that ends a request on the wire is not part of this text.
TEST(VpnIpcRequest, WrittenForm) {
  EXPECT_EQ(write_ipc_request(IpcStatus{}), R"({"cmd":"status"})");
  EXPECT_EQ(write_ipc_request(IpcPing{"nas", 4}), R"({"cmd":"ping","peer":"nas","count":4})");
  // The line feed in the peer name must be escaped, or it would end the request line early. The
  // count is the largest 32-bit unsigned value and must not turn negative.
  EXPECT_EQ(write_ipc_request(IpcPing{"a\"b\n", 4294967295u}),
            R"({"cmd":"ping","peer":"a\"b\n","count":4294967295})");
  EXPECT_EQ(write_ipc_request(IpcFileSend{"100.64.0.2"}), R"({"cmd":"file_send","peer":"100.64.0.2"})");
  EXPECT_EQ(write_ipc_request(IpcFileDir{}), R"({"cmd":"file_dir"})");
}

TEST(VpnIpcRequest, ExitCodeText) {
  // One optional sign and digits within the signed 32-bit range give the code; whatever else is
  // listed gives 1, including a trailing space and 2147483648, one past the maximum. The minimum
  // is written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const std::pair<const char*, int32_t> cases[] = {
      {"0", 0},   {"2", 2},        {"+7", 7},          {"-3", -3},        {"", 1},  {"x", 1},
      {"1 ", 1},  {"+-1", 1},      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", 1}, {"+", 1}, {"-", 1},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_ipc_exit_code(text), code) << text;
}

// A reply is text lines, then a line starting with a NUL byte that carries the exit code. The
// first row prints its lines with the carriage return removed and returns 0. Without a readable
// code the result is 1, and a last line lacking its line feed is printed with one.
TEST(VpnIpcCall, PrintsTextLinesAndReturnsTheCode) {
  struct Case {
    const char* name;
    std::string reply;
    std::string printed;
    int code;
  };
  // The s suffix keeps the text after a NUL byte. The literals are split after \0 because \00
  // would be read as one octal escape and swallow the digit of the code.
  const Case cases[] = {
      {"report", "節點: a\n\nline\r\n\0" "0\n"s, "節點: a\n\nline\n", 0},
      {"no answer", "沒有回應\n\0" "1\n"s, "沒有回應\n", 1},
      {"error", "錯誤：x\n\0" "2\n"s, "錯誤：x\n", 2},
      {"no code line", "half\n", "half\n", 1},
      {"unreadable code", "\0zz\n"s, "", 1},
      {"last line without feed", "a\nb", "a\nb\n", 1},
  };
  for (const auto& c : cases) {
    const Path key = unique_key("call");
    ScriptedNode node(key, c.reply);
    asio::io_context io;
    std::ostringstream out;
    auto got = run(io, ipc_call(key, IpcPing{"peer", 3}, out));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().report();
    // The other alternative is NoNode, which would mean that no listener was found.
    ASSERT_TRUE(std::holds_alternative<int>(*got)) << c.name;
    EXPECT_EQ(std::get<int>(*got), c.code) << c.name;
    EXPECT_EQ(out.str(), c.printed) << c.name;
    EXPECT_EQ(node.request(), R"({"cmd":"ping","peer":"peer","count":3})") << c.name;
  }
}

// The second line is not UTF-8 and fails the whole call, unlike ipc_read_reply, which replaces
// such bytes.
TEST(VpnIpcCall, InvalidUtf8LineIsAnError) {
  const Path key = unique_key("utf8");
  ScriptedNode node(key, "ok\n\xff\xfe\n");
  asio::io_context io;
  std::ostringstream out;
  auto got = run(io, ipc_call(key, IpcStatus{}, out));
  EXPECT_FALSE(got.ok());
}

// An absent node is a successful result of its own kind, so callers can tell it from a channel
// that failed.
TEST(VpnIpcCall, NoListenerIsNoNode) {
  asio::io_context io;
  std::ostringstream out;
  auto got = run(io, ipc_call(unique_key("none"), IpcStatus{}, out));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(std::holds_alternative<NoNode>(*got));
}

TEST(VpnIpcReadReply, OneLineAndNoMore) {
  struct Case {
    std::string sent;
    std::optional<std::string> first;  // none: the read fails
    std::string rest;
  };
  // The limit counts the line feed: 4095 characters plus the feed are accepted, 4096 plus the feed
  // are refused. A carriage return stays, a close without any byte reads as an empty line, and the
  // byte ff becomes U+FFFD.
  const Case cases[] = {
      {"ok nas 100.64.0.2:80\nRAW", "ok nas 100.64.0.2:80", "RAW"},
      {"", "", ""},
      {"keep\r\n", "keep\r", ""},
      {"\xff\n", "\xef\xbf\xbd", ""},
      {std::string(4095, 'x') + "\n", std::string(4095, 'x'), ""},
      {std::string(4096, 'x') + "\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const Path key = unique_key("line");
    ScriptedNode node(key, c.sent);
    asio::io_context io;
    // The bytes after the line are still there for the caller.
    auto task = [](Path key, bool read_rest, std::string* rest) -> asio::awaitable<base::Result<std::string>> {
      auto pipe = co_await ipc_connect(key);
      if (!pipe) co_return base::Error("no channel");
      static constexpr char nl[] = "\n";
      // ScriptedNode replies only after a request line, so a bare line feed is sent to set it off.
      co_await asio::async_write(*pipe, asio::buffer(nl, 1), asio::use_awaitable);
      auto line = co_await ipc_read_reply(*pipe);
      if (line.ok() && read_rest) {
        // Had the first read taken more than its line from the socket, RAW would be missing here.
        // This read ends at the server's close, as no line feed follows.
        auto after = co_await ipc_read_reply(*pipe);
        if (after.ok()) *rest = *after;
      }
      co_return line;
    };
    std::string rest;
    auto got = run(io, task(key, !c.rest.empty(), &rest));
    if (c.first) {
      ASSERT_TRUE(got.ok()) << got.error().report();
      EXPECT_EQ(*got, *c.first);
      EXPECT_EQ(rest, c.rest);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().report(), "本機通道的回應太長");
    }
  }
}

TEST(VpnIpcConnect, FullBacklogIsRetriedThenNone) {
  const Path key = unique_key("busy");
  // Backlog 0 admits one pending connection; the next ones find it full.
  auto claim = claim_vpn_channel(key);
  ASSERT_TRUE(claim.ok()) << claim.error().report();
  auto lfd = claim->listen(0);
  ASSERT_TRUE(lfd.ok());
  // Connecting through the platform call skips the retries of ipc_connect, so the busy state
  // itself can be seen.
  const Path path = *vpn_channel_path(key);
  auto first = platform::connect_local_channel(path);
  ASSERT_EQ(first.kind, platform::LocalChannelConnect::Kind::connected);
  auto second = platform::connect_local_channel(path);
  EXPECT_EQ(second.kind, platform::LocalChannelConnect::Kind::busy);

  asio::io_context io;
  IpcClientTiming timing;
  // Nobody accepts yet, so each retry finds the backlog full and ipc_connect gives up with no
  // value. The short delay keeps that quick.
  timing.busy_retry_delay = std::chrono::milliseconds(1);
  auto pipe = run(io, ipc_connect(key, timing));
  EXPECT_FALSE(pipe.has_value());

  // Once the node takes the waiting connection, a retry gets through.
  std::thread taker([fd = *lfd, first_fd = first.fd] {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
    ::close(::accept(fd, nullptr, nullptr));
    ::close(first_fd);
    // Waits for the retried connection to arrive but leaves it in the backlog; a local stream
    // connect succeeds once queued, without an accept.
    p = {fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
  });
  // A longer delay gives the taker thread time to make room before the retries run out.
  timing.busy_retry_delay = std::chrono::milliseconds(20);
  auto later = run(io, ipc_connect(key, timing));
  // Joined before the listening descriptor is closed, since the thread polls it.
  taker.join();
  EXPECT_TRUE(later.has_value());
  ::close(*lfd);
}

TEST(VpnIpcServer, RequestLineLimits) {
  struct Case {
    const char* what;
    std::string sent;  // then the client waits without closing
    std::optional<std::string> line;
    // Bytes that arrived together with the line. The reader has already taken them off the socket,
    // so it must hand them over or they would be lost.
    std::string after;
  };
  // 65536 characters before the line feed are still accepted. The 1 MiB row has no line feed and
  // the silent row sends nothing; both must end without a value.
  const Case cases[] = {
      {"plain", "{\"cmd\":\"status\"}\n", "{\"cmd\":\"status\"}", ""},
      {"bytes after the line", "{\"cmd\":\"file_send\",\"peer\":\"a\"}\nGET", "{\"cmd\":\"file_send\",\"peer\":\"a\"}", "GET"},
      {"longest line", std::string(65536, 'x') + "\n", std::string(65536, 'x'), ""},
      {"1 MiB without a line feed", std::string(1 << 20, 'x'), std::nullopt, ""},
      {"silent", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    asio::local::stream_protocol::socket server(io), client(io);
    asio::local::connect_pair(server, client);
    std::optional<IpcRequestLine> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The 100 ms limit ends the silent row. Closing the client afterwards cancels a write
          // that is still waiting for room, as can happen with 1 MiB, so io.run() can return.
          got = co_await read_ipc_request_line(server, std::chrono::milliseconds(100));
          client.close();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          boost::system::error_code ec;
          // The write may be cut off by that close, so its error goes into ec and is ignored
          // instead of being thrown.
          co_await asio::async_write(client, asio::buffer(c.sent), asio::redirect_error(asio::use_awaitable, ec));
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got.has_value(), c.line.has_value()) << c.what;
    if (got && c.line) {
      EXPECT_EQ(got->line, *c.line) << c.what;
      EXPECT_EQ(got->after, c.after) << c.what;
    }
  }
}

}  // namespace
}  // namespace pemvo::vpn_node
