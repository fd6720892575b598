// `vpn file cp` and `vpn file get` against a stand-in node on the real local
// channel whose file streams end in the real receiver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "filedrop/names.h"
#include "filedrop/receiver.h"
#include "platform/local_channel.h"
#include "rd_relay/tcp.h"
#include "test_support/process.h"
#include "vpn/vpn_file.h"
#include "vpn_node/instance.h"

namespace pemvo::agent {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using vpn_node::claim_vpn_channel;
using vpn_node::IpcPipe;
using vpn_node::read_ipc_request_line;

// Keeps the pipe and the stream over it together, so that a receiver can own both through one
// pointer. pipe_ has to stay declared before io_: members are initialised in that order, and io_
// is built from the member because the constructor's parameter has been moved from by then.
class OwnedPipeStream final : public rd_relay::PipeStream {
 public:
  explicit OwnedPipeStream(IpcPipe pipe) : pipe_(std::move(pipe)), io_(pipe_) {}
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override { return io_.read_some(buf); }
  asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    return io_.write_some(buf);
  }
  asio::awaitable<base::Status> shutdown_write() override { return io_.shutdown_write(); }

 private:
  IpcPipe pipe_;
  rd_relay::LocalPipeStream io_;
};

// Lets through at most `gate` bytes from the sender until the gate is
// raised: a test can stop an upload at an exact point.
class GatedStream final : public rd_relay::PipeStream {
 public:
  // The gate is shared with the test, which changes it from its own thread while the node's thread
  // reads, hence the atomic. passed_ belongs to this one stream, so each upload gets the whole
  // allowance afresh.
  GatedStream(std::unique_ptr<rd_relay::PipeStream> inner, std::shared_ptr<std::atomic<std::uint64_t>> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  // While the allowance is used up this polls every 2 ms and does not touch the inner stream, so a
  // sender that has gone away is not noticed until the gate is raised. Otherwise it shrinks the
  // buffer to what is left: with the gate at 1,049,088 and 1,049,000 bytes passed, a 4,096-byte
  // buffer is cut to 88.
  asio::awaitable<base::Result<size_t>> read_some(std::span<uint8_t> buf) override {
    while (passed_ >= gate_->load()) co_await base::sleep_for(std::chrono::milliseconds(2));
    // The minimum is taken in 64 bits, and since it is at most buf.size() the cast loses nothing.
    // The gate must not drop below passed_ between the check above and this load, or the
    // subtraction would wrap; the tests lower it before a sender starts and afterwards raise it.
    const auto room = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), gate_->load() - passed_));
    auto n = co_await inner_->read_some(buf.first(room));
    if (n.ok()) passed_ += *n;
    co_return n;
  }
  asio::awaitable<base::Result<size_t>> write_some(std::span<const uint8_t> buf) override {
    return inner_->write_some(buf);
  }
  asio::awaitable<base::Status> shutdown_write() override { return inner_->shutdown_write(); }

 private:
  std::unique_ptr<rd_relay::PipeStream> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> gate_;
  std::uint64_t passed_ = 0;
};

// A node that answers file_send with a go-ahead and hands the stream to a
// receiver, and file_dir with its folder (or `refusal` when set).
class StandInNode {
 public:
  // The key must be free and the inbox usable, because both results are dereferenced on the spot.
  // Listening starts before the constructor returns, so a client may connect as soon as the node
  // exists, even if the thread has not reached its first accept. The thread comes last because it
  // runs on all the other members.
  StandInNode(const Path& key, fs::path inbox, std::string refusal = {})
      : claim_(*claim_vpn_channel(key)), receiver_(*filedrop::filedrop_receiver_new(inbox)), refusal_(std::move(refusal)) {
    auto fd = claim_.listen();
    EXPECT_TRUE(fd.ok());
    acceptor_.assign(asio::local::stream_protocol(), *fd);
    asio::co_spawn(ctx_, accept_loop(), asio::detached);
    thread_ = base::OwnedThread([this](const base::CancelToken&) { ctx_.run(); });
  }
  // accept_loop() always has an accept pending, so run() would not return by itself. The context
  // is stopped first and the thread joined next, before the members which its coroutines use are
  // destroyed.
  ~StandInNode() {
    ctx_.stop();
    thread_.stop_and_join();
  }
  // Bytes of each file stream let through (the request heads count too).
  std::shared_ptr<std::atomic<std::uint64_t>> gate = std::make_shared<std::atomic<std::uint64_t>>(UINT64_MAX);

 private:
  // Each connection gets a coroutine of its own, so an upload held at the gate does not keep the
  // next client from being accepted. All of them share the one thread that runs ctx_.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      IpcPipe pipe = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ctx_, serve(std::move(pipe)), asio::detached);
    }
  }
  // One connection carries one request line and one reply. After a granted file_send the same pipe
  // goes on as the file stream; in the other cases the coroutine ends after the reply and the pipe
  // goes with it.
  asio::awaitable<void> serve(IpcPipe pipe) {
    auto line = co_await read_ipc_request_line(pipe, std::chrono::seconds(10));
    if (!line) co_return;
    std::string reply;
    // Any request without this word is answered as file_dir, unless a refusal is set, which takes
    // the place of both answers.
    const bool send = line->line.find("file_send") != std::string::npos;
    if (!refusal_.empty()) {
      reply = "錯誤：" + refusal_ + "\n";
    } else if (send) {
      reply = "ok laptop 100.64.0.2:41641\n";
    } else {
      // The zero byte is added as a one-character string because a literal starting with it would
      // be appended as an empty C string. The reply is the folder, a line break, the zero byte,
      // then 0 and a line break.
      reply = receiver_->folder().string() + "\n" + std::string(1, '\0') + "0\n";
    }
    co_await asio::async_write(pipe, asio::buffer(reply), asio::use_awaitable);
    if (!send || !refusal_.empty()) co_return;
    // The pipe is moved away here, so the reply has to be fully written before this point.
    // Ownership then runs from the gated stream down to the pipe.
    auto stream = std::make_unique<GatedStream>(std::make_unique<OwnedPipeStream>(std::move(pipe)), gate);
    // The nB given here comes back in the names of partial files, such as r.bin.nB.partial. The
    // tests write and look for those names, so the two have to change together.
    filedrop::CallerVerdict verdict = filedrop::FiledropSender{"nB", "desk"};
    co_await filedrop::peerapi_serve_conn(std::move(stream), std::move(verdict), receiver_);
  }

  platform::LocalChannelClaim claim_;
  asio::io_context ctx_;
  asio::local::stream_protocol::acceptor acceptor_{ctx_};
  std::shared_ptr<filedrop::FiledropReceiver> receiver_;
  std::string refusal_;
  base::OwnedThread thread_;
};

// The process id keeps test programs running side by side apart, and the counter separates keys
// with the same tag inside one of them. Two nodes on one key would clash over the channel.
Path unique_key(const std::string& tag) {
  static std::atomic<int> n{0};
  return Path(fmt::format("/tmp/vpn-file-test-{}-{}-{}", ::getpid(), tag, n++));
}

// The bytes depend on n and seed alone, so a test can rebuild or compare them at will. Seed 1
// begins with 17 >> 2 = 4, then 148 >> 2 = 37, then 279 >> 2 = 69.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17) >> 2);
  return s;
}
void write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }
// A file that cannot be read gives a text of its own, which keeps a missing file distinct from an
// empty one when a test expects an empty string.
std::string read(const fs::path& p) { return base::read_file(p).value_or("<missing>"); }

struct CpRun {
  base::Status status;
  std::string out;
  std::string err;
};

// Runs the command inside the test process on a runtime of its own and blocks until it is done, so
// both streams are complete when they are copied into the result. Standard output and error output
// are kept apart because the tests check which of them a line goes to.
CpRun cp(const Path& key, std::vector<std::string> args) {
  std::ostringstream out, err;
  base::Runtime rt(1);
  VpnFileTiming timing;
  timing.channel.busy_retries = 2;
  // Only the lines that must always come: the first chunk's and the last.
  timing.filedrop.progress_interval = std::chrono::hours(1);
  auto status = rt.block_on(vpn_file_cp(std::move(args), key, out, err, timing));
  return CpRun{std::move(status), out.str(), err.str()};
}

// vpn_file_get takes a single output stream, so err stays empty here.
CpRun get(const Path& key, const fs::path& dir) {
  std::ostringstream out;
  base::Runtime rt(1);
  auto status = rt.block_on(vpn_file_get(dir, key, out, VpnFileTiming{}));
  return CpRun{std::move(status), out.str(), ""};
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and its own key,
// and no node or inbox carries over.
class VpnFile : public ::testing::Test {
 protected:
  fs::path src(const std::string& name, std::string_view data) {
    fs::create_directories(dir_ / "src");
    write(dir_ / "src" / name, data);
    return dir_ / "src" / name;
  }
  // This names the folder without creating it. A test that puts files there before a transfer
  // makes sure of the folder itself.
  fs::path inbox() const { return dir_ / "inbox"; }
  test_support::TempDir dir_;
  Path key_ = unique_key("cp");
};

TEST_F(VpnFile, SendsSeveralFilesWithProgressOnTheErrorOutputOnly) {
  StandInNode node(key_, inbox());
  const std::string big = pattern(700000, 1);
  auto r = cp(key_, {src("a.txt", "hello").string(), src("big.bin", big).string(), src("empty", "").string(), "laptop:"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().report();
  EXPECT_EQ(r.out, "已傳給 laptop：a.txt（5 B）\n已傳給 laptop：big.bin（683.6 KiB）\n已傳給 laptop：empty（0 B）\n");
  EXPECT_EQ(read(inbox() / "a.txt"), "hello");
  EXPECT_EQ(read(inbox() / "big.bin"), big);
  EXPECT_EQ(read(inbox() / "empty"), "");
  // 700,000 bytes divided by 1,024 is 683.6 KiB. The spaces at the end belong to the line and are
  // part of what is compared.
  EXPECT_NE(r.err.find("\rbig.bin  100%  683.6 KiB / 683.6 KiB   "), std::string::npos) << r.err;
  // The 27 characters run from the carriage return to the line break. This file fits into one
  // chunk, so its first progress line is also its last and already shows 100%.
  EXPECT_EQ(r.err.substr(0, 27), "\ra.txt  100%  5 B / 5 B   \n");
  EXPECT_EQ(r.err.find("empty"), std::string::npos);  // no chunk, no line
  size_t big_lines = 0;
  // With the interval set to an hour in cp(), big.bin gets a line for its first chunk and one for
  // its end. The first stands at 262,144 of 700,000 bytes, which is 37.4% and is shown as 37%.
  for (size_t at = 0; (at = r.err.find("\rbig.bin", at)) != std::string::npos; ++at) ++big_lines;
  EXPECT_EQ(big_lines, 2u) << r.err;
  EXPECT_NE(r.err.find("\rbig.bin   37%  256.0 KiB / 683.6 KiB   "), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
}

TEST_F(VpnFile, ResumesWhatThePeerHoldsAndCutsWhatNoLongerMatches) {
  StandInNode node(key_, inbox());
  const std::string data = pattern(300000, 2);
  fs::create_directories(inbox());
  // An earlier attempt that broke off after 200,000 bytes.
  write(inbox() / "r.bin.nB.partial", std::string_view(data).substr(0, 200000));
  base::log::Capture logs("pemvo_filedrop=info");
  // The peer is written without a colon here and with one in other tests; both forms are accepted
  // and the output says laptop either way. The sizes shown are 300,000 / 1,024 = 293.0 KiB and
  // 200,000 / 1,024 = 195.3 KiB.
  auto r = cp(key_, {src("r.bin", data).string(), "laptop"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().report();
  EXPECT_EQ(r.out, "已傳給 laptop：r.bin（293.0 KiB，前 195.3 KiB 對方已經有了，接著傳）\n");
  EXPECT_EQ(read(inbox() / "r.bin"), data);
  EXPECT_TRUE(logs.contains("resumed_from=200000")) << logs.text();

  // The source changed after its second block and shrank: the stale tail of
  // the partial file must not survive.
  const std::string old_data = pattern(400000, 3);
  std::string new_data = old_data.substr(0, 100000);
  // The changed byte lies inside the new length of 100,000, so cutting the old partial file to
  // size would not be enough. At most its first 70,000 bytes can be kept, and the rest has to be
  // sent again.
  new_data[70000] ^= 0x55;
  write(inbox() / "s.bin.nB.partial", old_data);
  r = cp(key_, {src("s.bin", new_data).string(), "laptop"});
  ASSERT_TRUE(r.status.ok()) << r.status.error().report();
  EXPECT_EQ(read(inbox() / "s.bin"), new_data);
}

TEST_F(VpnFile, RefusalsAndUsage) {
  StandInNode node(key_, inbox());
  const fs::path ok = src("ok.txt", "fine");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The first two cases lack a file or a peer. In the third, the folder stands after a good file,
  // yet it is reported before anything is sent; in the fourth, the bad name comes to light after
  // ok.txt has gone across.
  const Case cases[] = {
      {{}, "用法：pemvo-agent vpn file cp <檔案>… <對方>:"},
      {{"laptop:"}, "用法：pemvo-agent vpn file cp <檔案>… <對方>:（最後一個是對方的名稱）"},
      {{ok.string(), (dir_ / "src").string(), "laptop:"}, (dir_ / "src").string() + " 不是檔案（資料夾請先壓縮）"},
      {{ok.string(), src("x.partial", "p").string(), "laptop:"},
       "x.partial 傳給 laptop 失敗：檔名「x.partial」對方不收：不能有路徑與 :*?\"<>| 等字元、不能以點或空白結尾，也不能是 "
       "CON、NUL 這類保留名（再執行一次會從斷掉的地方接著傳）"},
  };
  for (const Case& c : cases) {
    auto r = cp(key_, c.args);
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.error().message(), c.error);
  }
  // The file before the refused one was sent; the folder case sent nothing first.
  EXPECT_EQ(read(inbox() / "ok.txt"), "fine");

  // No node has claimed this key, so the command finds nobody on the channel.
  auto none = cp(unique_key("none"), {ok.string(), "laptop"});
  EXPECT_EQ(none.status.error().message(),
            "這台沒有在跑 `pemvo-agent vpn up`：先啟動它（資料面與 Filedrop 都在那個程序裡）");
  const Path refusing = unique_key("refusing");
  // serve() puts 錯誤： in front of this text, and the command has to hand the text back without that
  // prefix.
  StandInNode no(refusing, dir_ / "other", "laptop 沒有開 Filedrop（沒有宣告 PeerAPI：舊版用戶端，或那台關掉了收檔）");
  auto refused = cp(refusing, {ok.string(), "laptop"});
  EXPECT_EQ(refused.status.error().message(), "laptop 沒有開 Filedrop（沒有宣告 PeerAPI：舊版用戶端，或那台關掉了收檔）");
}

// The real command killed half-way, then run again: only the rest crosses.
TEST_F(VpnFile, KilledSendResumesWhereItStopped) {
  // Captured from the start: a slow sender may be killed with nothing past
  // the gate left unread, and then the receiver sees the break at once.
  base::log::Capture logs("pemvo_filedrop=info");
  // The node and its receiver live in the test process and outlast the killed sender, so both runs
  // of the command meet the same inbox.
  StandInNode node(key_, inbox());
  const std::string data = pattern(3 << 20, 4);
  const fs::path file = src("big.bin", data);
  const std::uint64_t head_room = 512;  // the GET and the PUT head
  // The gate has to be in place before the sender connects. It counts the request heads as well,
  // so without the extra 512 bytes the file part would stop short of 1 MiB and the wait below
  // would run into its limit.
  node.gate->store((1 << 20) + head_room);
  const std::vector<std::string> args = {"vpn", "file", "cp", "--state", key_.string(), file.string(), "laptop:"};
  const pid_t pid = ::fork();
  // The child sends its output to /dev/null and turns into the real agent. If that fails it leaves
  // through _exit, so that it never goes on with the test's own checks and destructors.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // execv wants a list that ends in a null pointer. The entries point into args, which must stay
    // alive and unchanged until the call.
    std::vector<char*> argv = {const_cast<char*>(PEMVO_AGENT_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(PEMVO_AGENT_EXE, argv.data());
    ::_exit(127);
  }
  const fs::path partial = inbox() / "big.bin.nB.partial";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  // A file that does not exist yet counts as 0 bytes, so the loop can start polling before the
  // receiver has created it.
  auto partial_size = [&] {
    const auto n = fs::file_size(partial, ec);
    return ec ? 0 : n;
  };
  // Waits for a full 1 MiB in the partial file, so that the kill falls in the middle of the
  // upload. If 30 seconds pass first, the loop ends and the check on the size fails.
  while (partial_size() < (1u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGKILL);
  // kill just sends the signal. Waiting for the child makes sure that it is gone and its end of
  // the channel closed before the gate opens, and leaves no zombie behind.
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_GE(partial_size(), 1u << 20);
  ASSERT_LT(partial_size(), data.size());

  // A stream held at the gate sleeps and does not read, so it cannot see that its sender has died.
  // Raising the gate lets it take in what is left and then meet the end.
  node.gate->store(UINT64_MAX);
  // Wait until the receiver has let go of the killed upload.
  ASSERT_TRUE(logs.contains("傳到一半斷了") || [&] {
    // Up to 3,000 rounds of 5 ms, about 15 seconds. The size taken below is final only once this
    // line has been logged, since until then the receiver may still be writing.
    for (int i = 0; i < 3000 && !logs.contains("傳到一半斷了"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return logs.contains("傳到一半斷了");
  }());
  // What the killed sender had already written still arrives after the gate.
  const std::uint64_t kept = partial_size();
  ASSERT_GE(kept, 1u << 20);
  std::vector<std::string> again = {PEMVO_AGENT_EXE};
  again.insert(again.end(), args.begin(), args.end());
  auto second = test_support::run_command(again);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 0) << second->err;
  EXPECT_EQ(second->out.find('\r'), std::string::npos);
  EXPECT_NE(second->err.find("\rbig.bin  100%  3.0 MiB / 3.0 MiB   "), std::string::npos) << second->err;
  // The amount already held differs from run to run with what the sender had written before it
  // died, so the expected text is built from kept and not from a fixed number.
  EXPECT_EQ(second->out,
            fmt::format("已傳給 laptop：big.bin（3.0 MiB，前 {} 對方已經有了，接著傳）\n", filedrop::format_size(kept)));
  EXPECT_TRUE(logs.contains(fmt::format("resumed_from={}", kept))) << logs.text();
  auto sum_in = test_support::run_command({"sha256sum", (inbox() / "big.bin").string()});
  auto sum_src = test_support::run_command({"sha256sum", file.string()});
  ASSERT_TRUE(sum_in.ok() && sum_src.ok());
  // The first 64 characters are the hexadecimal digest. After them comes the file's path, which
  // differs between the two outputs.
  EXPECT_EQ(sum_in->out.substr(0, 64), sum_src->out.substr(0, 64));
}

TEST_F(VpnFile, GetMovesFinishedFilesOnly) {
  StandInNode node(key_, inbox());
  const fs::path to = dir_ / "to" / "deeper";
  auto empty = get(key_, to);
  ASSERT_TRUE(empty.status.ok());
  EXPECT_EQ(empty.out, fmt::format("沒有收到的檔案（收檔資料夾 {}）\n", inbox().string()));
  // With nothing to fetch, the destination folder is not even created.
  EXPECT_FALSE(fs::exists(to));

  write(inbox() / "a.txt", "a");
  write(inbox() / "B.txt", "bb");
  write(inbox() / "report.pdf", "new report");
  // The partial file, the folder and the link must all be passed over. Following the link would
  // bring a file from outside the inbox into the destination.
  write(inbox() / "b.txt.nB.partial", "partial");
  fs::create_directory(inbox() / "sub");
  write(dir_ / "outside", "secret");
  fs::create_symlink(dir_ / "outside", inbox() / "link.txt");
  fs::create_directories(to);
  // Both reports are 10 bytes long, so size alone cannot tell them apart. As their contents
  // differ, the received one is stored under a numbered name and the old one keeps its own.
  write(to / "report.pdf", "old report");
  auto r = get(key_, to);
  ASSERT_TRUE(r.status.ok()) << r.status.error().report();
  // The order is by byte value, where B (66) comes before a (97).
  EXPECT_EQ(r.out, fmt::format("{}（2 B）\n{}（1 B）\n{}（10 B）\n", (to / "B.txt").string(), (to / "a.txt").string(),
                               (to / "report (1).pdf").string()));
  EXPECT_TRUE(fs::is_symlink(inbox() / "link.txt"));
  EXPECT_TRUE(fs::exists(inbox() / "b.txt.nB.partial"));
  EXPECT_FALSE(fs::exists(to / "link.txt"));

  // The same content again: one copy, the received one removed.
  write(inbox() / "a.txt", "a");
  r = get(key_, to);
  EXPECT_EQ(r.out, fmt::format("{}（1 B，資料夾裡已經有一樣的，沒有再存一份）\n", (to / "a.txt").string()));
  EXPECT_FALSE(fs::exists(inbox() / "a.txt"));

  const Path off = unique_key("off");
  StandInNode no(off, dir_ / "unused", "這台的 `vpn up` 沒有開 Filedrop（用了 --no-filedrop）");
  auto refused = get(off, dir_ / "never");
  EXPECT_EQ(refused.status.error().message(), "這台的 `vpn up` 沒有開 Filedrop（用了 --no-filedrop）");
  // The refusal comes before any work on the destination, so that folder must not appear.
  EXPECT_FALSE(fs::exists(dir_ / "never"));
}

}  // namespace
}  // namespace pemvo::agent
