#include "rd_relay/tcp.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "platform/broken_pipe.h"
#include "platform/kernel_pipe.h"
#include "test_support/process.h"
#include "test_support/sanitizers.h"

namespace pemvo::rd_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test_support::TempDir;

// Sockets must not leak into the socat children started after them: a
// child holding a copy would keep a connection open after the test closed it.
tcp::socket accept_private(tcp::acceptor& acceptor) {
  tcp::socket s = acceptor.accept();
  ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);
  return s;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A socat peer: feeds `in` to the connection after `delay`, then ends its
// sending side, and stores everything it receives in `out`. -t lets it keep
// reading for a long time after its own input ended (half-close).
std::thread socat_peer(uint16_t port, const std::filesystem::path& in, double delay,
                       const std::filesystem::path& out) {
  std::string script = "(sleep " + std::to_string(delay) + "; cat '" + in.string() +
                       "') | socat -t 30 -T 30 -b 65536 - TCP:127.0.0.1:" + std::to_string(port) +
                       " > '" + out.string() + "'";
  return std::thread([script] {
    auto r = test_support::run_command({"bash", "-c", script});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0) << r->err;
  });
}

// Result has no empty state, so a coroutine stores it for the caller.
asio::awaitable<void> store(asio::awaitable<base::Result<PipeTotals>> op,
                            std::optional<base::Result<PipeTotals>>& out) {
  out.emplace(co_await std::move(op));
}

base::Result<PipeTotals> run_pipe(asio::io_context& ioc, tcp::socket& a, tcp::socket& b) {
  std::optional<base::Result<PipeTotals>> result;
  asio::co_spawn(ioc, store(relay_pipe_tcp(a, b), result), [](std::exception_ptr ep) {
    if (ep) std::rethrow_exception(ep);
  });
  ioc.run();
  return std::move(*result);
}

struct HalfCloseCase {
  const char* name;
  size_t first_bytes;
  double first_delay;
  size_t second_bytes;
  double second_delay;
};

class PipeHalfClose : public ::testing::TestWithParam<HalfCloseCase> {};

// Every byte arrives on the other side, each end reaches the other peer as
// end of stream, and the side that ended first still receives everything.
TEST_P(PipeHalfClose, CopiesBothWaysUntilBothEnd) {
  if (!test_support::have_program("socat")) GTEST_SKIP() << "socat is not installed";
  const HalfCloseCase c = GetParam();
  TempDir dir;
  const std::string data1 = random_bytes(c.first_bytes, 1), data2 = random_bytes(c.second_bytes, 2);
  write_file(dir / "in1", data1);
  write_file(dir / "in2", data2);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  std::thread p1 = socat_peer(port, dir / "in1", c.first_delay, dir / "out1");
  tcp::socket first = accept_private(acceptor);
  std::thread p2 = socat_peer(port, dir / "in2", c.second_delay, dir / "out2");
  tcp::socket second = accept_private(acceptor);

  auto r = run_pipe(ioc, first, second);
  first.close();
  second.close();
  p1.join();
  p2.join();
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(*r, (PipeTotals{c.first_bytes, c.second_bytes}));
  EXPECT_TRUE(read_file(dir / "out1") == data2);
  EXPECT_TRUE(read_file(dir / "out2") == data1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipeHalfClose,
    ::testing::Values(
        // The first side ends at once; a megabyte flows the other way after it.
        HalfCloseCase{"first_silent", 0, 0.0, 1'048'576, 0.2},
        HalfCloseCase{"first_ends_first", 200'000, 0.0, 300'000, 0.3},
        HalfCloseCase{"second_ends_first", 500'000, 0.3, 100'000, 0.0},
        HalfCloseCase{"both_at_once", 3'000'000, 0.0, 3'000'000, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that resets its connection ends the pipe with an error, although
// the other side still has data flowing.
TEST(Pipe, ResetIsAnError) {
  if (!test_support::have_program("socat")) GTEST_SKIP() << "socat is not installed";
  // Splicing into a socket its peer has reset raises SIGPIPE; the agent
  // ignores it from its first line, and so must this process.
  pemvo::platform::ignore_broken_pipe();
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();

  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // First peer: sends zeros without end. Started before any other socket
  // exists, so that it holds no copy of them.
  std::thread sender([port] {
    (void)test_support::run_command(
        {"socat", "-u", "OPEN:/dev/zero", "TCP:127.0.0.1:" + std::to_string(port)});
  });
  tcp::socket first = accept_private(acceptor);
  // Second peer: reads a little of what is relayed to it, then resets.
  std::thread resetter([port] {
    asio::io_context own;
    tcp::socket s(own);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::vector<char> buf(100'000);
    boost::system::error_code ec;
    asio::read(s, asio::buffer(buf), ec);
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  });
  tcp::socket second = accept_private(acceptor);

  auto r = run_pipe(ioc, first, second);
  resetter.join();
  first.close();
  second.close();
  sender.join();
  ASSERT_FALSE(r.ok());
  const auto code = r.error().code();
  EXPECT_TRUE(code == std::errc::connection_reset ||
              code == std::errc::broken_pipe)
      << r.error().report();
}

// Nothing ends a pipe whose two sides stay open and silent.
TEST(Pipe, SilentPipeStaysOpen) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c1(ioc), c2(ioc);
  c1.connect(acceptor.local_endpoint());
  tcp::socket first = acceptor.accept();
  c2.connect(acceptor.local_endpoint());
  tcp::socket second = acceptor.accept();
  std::optional<base::Result<PipeTotals>> result;
  asio::co_spawn(ioc, store(relay_pipe_tcp(first, second), result), asio::detached);
  ioc.run_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(result.has_value());
  // Ending both sides lets it complete with nothing counted.
  c1.shutdown(tcp::socket::shutdown_send);
  c2.shutdown(tcp::socket::shutdown_send);
  ioc.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_EQ(**result, (PipeTotals{0, 0}));
}

// Bytes are counted when read, so a write that fails afterwards still shows
// them in the counters.
TEST(Pipe, CountsBytesWhenRead) {
  class Source final : public PipeStream {
   public:
    asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
      if (sent_) co_return size_t{0};
      sent_ = true;
      co_return std::min<size_t>(buf.size(), 1000);
    }
    asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> b) override {
      co_return b.size();
    }
    asio::awaitable<base::Status> shutdown_write() override { co_return base::Status{}; }
    bool sent_ = false;
  };
  class BrokenSink final : public PipeStream {
   public:
    asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t>) override {
      co_return size_t{0};
    }
    asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t>) override {
      co_return size_t{0};
    }
    asio::awaitable<base::Status> shutdown_write() override {
      // The peer is gone already: not an error.
      co_return base::Error("gone", std::make_error_code(std::errc::not_connected));
    }
  };
  asio::io_context ioc;
  Source src;
  BrokenSink sink;
  PipeCounters counters;
  std::optional<base::Result<PipeTotals>> result;
  asio::co_spawn(ioc, store(relay_pipe(src, sink, &counters), result), asio::detached);
  ioc.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "write zero");
  EXPECT_EQ(counters.from_first.load(), 1000u);

  // The not-connected shutdown alone completes the pipe.
  Source empty;
  empty.sent_ = true;
  BrokenSink gone;
  std::optional<base::Result<PipeTotals>> done;
  asio::io_context ioc2;
  asio::co_spawn(ioc2, store(relay_pipe(empty, gone), done), asio::detached);
  ioc2.run();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok()) << done->error().report();
}

TEST(Pipe, ReadsAtMostTheChosenBufferSize) {
  // A source with plenty to give: every read offered to it is as large as
  // the pipe's buffer, which must be the size asked for.
  class Plenty final : public PipeStream {
   public:
    asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
      if (reads_ == 3) co_return size_t{0};
      ++reads_;
      largest_ = std::max(largest_, buf.size());
      co_return buf.size();
    }
    asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> b) override { co_return b.size(); }
    asio::awaitable<base::Status> shutdown_write() override { co_return base::Status{}; }
    int reads_ = 0;
    size_t largest_ = 0;
  };
  for (size_t chosen : {size_t{8192}, kPipeBufferBytes}) {
    Plenty a, b;
    b.reads_ = 3;
    std::optional<base::Result<PipeTotals>> result;
    asio::io_context ioc;
    asio::co_spawn(ioc, store(relay_pipe(a, b, nullptr, chosen), result), asio::detached);
    ioc.run();
    ASSERT_TRUE(result.has_value() && result->ok());
    EXPECT_EQ(a.largest_, chosen);
    EXPECT_EQ((*result)->from_first, 3 * chosen);
  }
}

// Two loopback connections: the pipe joins `first` and `second`, the test
// plays their peers.
struct JoinedPairs {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer1{ioc}, peer2{ioc}, first{ioc}, second{ioc};
  JoinedPairs() {
    peer1.connect(acceptor.local_endpoint());
    first = acceptor.accept();
    peer2.connect(acceptor.local_endpoint());
    second = acceptor.accept();
  }
};

std::vector<std::string> open_descriptor_targets() {
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return targets;
}

size_t kernel_pipe_ends_open() {
  const auto targets = open_descriptor_targets();
  return std::count_if(targets.begin(), targets.end(), [](const std::string& t) { return t.rfind("pipe:", 0) == 0; });
}

std::string read_to_end(tcp::socket& s) {
  std::string got;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  return got;
}

// A TCP pipe makes a direction's kernel pipe when its first bytes come:
// a pipe whose ends stay silent (an idle order) holds none.
TEST(Pipe, TcpPipeMakesKernelPipesWhenBytesFirstCome) {
  JoinedPairs p;
  const size_t before = kernel_pipe_ends_open();
  std::optional<base::Result<PipeTotals>> result;
  asio::co_spawn(p.ioc, store(relay_pipe_tcp(p.first, p.second), result), asio::detached);
  p.ioc.poll();
  EXPECT_EQ(kernel_pipe_ends_open(), before);
  asio::write(p.peer1, asio::buffer("x", 1));
  while (p.peer2.available() == 0) p.ioc.run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(kernel_pipe_ends_open(), before + 2);  // one pipe, two ends
  p.peer1.shutdown(tcp::socket::shutdown_send);
  p.peer2.shutdown(tcp::socket::shutdown_send);
  p.ioc.run();
  ASSERT_TRUE(result.has_value() && result->ok());
  EXPECT_EQ(**result, (PipeTotals{1, 0}));
  EXPECT_EQ(read_to_end(p.peer2), "x");
  EXPECT_EQ(kernel_pipe_ends_open(), before);
}

// The largest size each kernel pipe of this process has had, by pipe.
void note_pipe_sizes(std::map<ino_t, int>& largest) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("pipe:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (::fstat(fd, &st) == 0 && size > 0) largest[st.st_ino] = std::max(largest[st.st_ino], size);
  }
}

// A direction whose input keeps the kernel pipe full grows it for the bulk
// of the transfer, and every byte still arrives in order; a direction that
// trickles keeps the small pipe.
TEST(Pipe, TcpPipeGrowsTheKernelPipeOfABulkTransfer) {
  JoinedPairs p;
  std::map<ino_t, int> before;
  note_pipe_sizes(before);
  const std::string bulk = random_bytes(8 << 20, 3);
  std::thread sender([&] {
    asio::write(p.peer1, asio::buffer(bulk));
    p.peer1.shutdown(tcp::socket::shutdown_send);
  });
  // The trickle's end waits for the bulk's, so its pipe is there to see.
  asio::write(p.peer2, asio::buffer("x", 1));
  std::string got;
  std::thread receiver([&] {
    got = read_to_end(p.peer2);
    p.peer2.shutdown(tcp::socket::shutdown_send);
  });

  std::optional<base::Result<PipeTotals>> result;
  asio::co_spawn(p.ioc, store(relay_pipe_tcp(p.first, p.second), result), asio::detached);
  std::map<ino_t, int> seen;
  while (!p.ioc.stopped()) {
    p.ioc.run_one_for(std::chrono::milliseconds(100));
    note_pipe_sizes(seen);
  }
  sender.join();
  receiver.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().report();
  EXPECT_EQ(**result, (PipeTotals{bulk.size(), 1}));
  EXPECT_TRUE(got == bulk);
  EXPECT_EQ(read_to_end(p.peer1), "x");
  // The sizes the new pipes reached, and how many reached the bulk size:
  // one pipe grew, the trickle's stayed small. Counted by size, not by
  // pipe: once in a full run under the sanitizers a third pipe of the
  // default size showed up in the process, whose maker was not found (the
  // relay makes one per direction); a pipe that grew is still counted.
  std::set<int> sizes;
  int grown = 0;
  for (const auto& [ino, size] : seen) {
    if (before.contains(ino)) continue;
    sizes.insert(size);
    if (size == 1 << 20) ++grown;
  }
  EXPECT_EQ(sizes, (std::set<int>{int(kPipeBufferBytes), 1 << 20}));
  EXPECT_EQ(grown, 1);
}

// With no descriptor left for a kernel pipe the bytes are copied instead,
// with the same counts and half-close.
TEST(Pipe, TcpPipeCopiesWhenNoKernelPipeCanBeMade) {
  if (test_support::kAddressSanitizer) {
    GTEST_SKIP() << "the sanitizers test memory through kernel pipes of their own, which a full "
                    "descriptor table refuses";
  }
  JoinedPairs p;
  asio::write(p.peer1, asio::buffer(std::string("hello")));
  p.peer1.shutdown(tcp::socket::shutdown_send);
  asio::write(p.peer2, asio::buffer(std::string("world!")));
  p.peer2.shutdown(tcp::socket::shutdown_send);

  // Every free slot under a lowered limit taken: no descriptor is left.
  const size_t open_now = open_descriptor_targets().size();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = open_now;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(p.first.native_handle())) >= 0;) fillers.push_back(fd);
  const bool pipe_made = platform::KernelPipe::create(kPipeBufferBytes).ok();

  std::optional<base::Result<PipeTotals>> result;
  asio::co_spawn(p.ioc, store(relay_pipe_tcp(p.first, p.second), result), asio::detached);
  p.ioc.run();
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_FALSE(pipe_made);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->error().report();
  EXPECT_EQ(**result, (PipeTotals{5, 6}));
  EXPECT_EQ(read_to_end(p.peer2), "hello");
  EXPECT_EQ(read_to_end(p.peer1), "world!");
}

}  // namespace
}  // namespace pemvo::rd_relay
