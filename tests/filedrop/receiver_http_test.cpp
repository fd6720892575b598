// The receiver's HTTP interface, driven by curl and by a raw socket where a
// test must stop an upload half-way.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/thread.h"
#include "filedrop/blocks.h"
#include "filedrop/names.h"
#include "filedrop/receiver.h"
#include "rd_relay/tcp.h"
#include "tcp_stream.h"
#include "test_support/process.h"
#include "test_files.h"

namespace pemvo::filedrop {
namespace {
using test::pattern;
using test::write;
using test::read;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;

using testing::OwnedTcpStream;

// A PeerAPI listener on loopback whose every connection gets `verdict`.
class PeerApiServer {
 public:
  // Port 0 lets the system choose a free port, so several servers can run at once. The acceptor is
  // already listening when the constructor returns, so a client may connect at once even if the
  // thread has not yet reached accept.
  PeerApiServer(std::shared_ptr<FiledropReceiver> receiver, CallerVerdict verdict, FiledropTiming timing = {})
      : acceptor_(ctx_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ctx_, accept_loop(std::move(receiver), std::move(verdict), timing), asio::detached);
    thread_ = base::OwnedThread([this](const base::CancelToken&) { ctx_.run(); });
  }
  // Stopping the context makes run() return, which lets the join finish. The thread has to be gone
  // before the acceptor and the context it uses are destroyed.
  ~PeerApiServer() {
    ctx_.stop();
    thread_.stop_and_join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept_loop(std::shared_ptr<FiledropReceiver> receiver, CallerVerdict verdict,
                                    FiledropTiming timing) {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(asio::use_awaitable);
      auto stream = std::make_unique<OwnedTcpStream>(std::move(s));
      // Each connection gets its own coroutine on the one thread, so an upload that a test leaves
      // hanging does not keep the next request from being accepted.
      asio::co_spawn(ctx_, peerapi_serve_conn(std::move(stream), verdict, receiver, timing), asio::detached);
    }
  }
  // The order of the fields matters: the acceptor is built from the context and must be destroyed
  // before it.
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  base::OwnedThread thread_;
};

struct CurlReply {
  int status = 0;
  std::string body;
};

// curl with the given arguments; the status from -w.
CurlReply curl(std::vector<std::string> args) {
  // The status is printed on a line of its own after the body, so one captured output carries
  // both.
  std::vector<std::string> argv = {"curl", "-sS", "-o", "-", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = test_support::run_command(argv);
  EXPECT_TRUE(out.ok());
  if (!out.ok()) return {};
  // Without a fail option curl exits with 0 on a 4xx answer too, so a non-zero code here means the
  // transfer itself broke.
  EXPECT_EQ(out->exit_code, 0) << out->err;
  // Searches from the end because the body may hold newlines of its own: "{}\n\n200" splits into
  // the body "{}\n" and the status 200.
  const size_t nl = out->out.rfind('\n');
  return CurlReply{std::atoi(out->out.c_str() + nl + 1), out->out.substr(0, nl)};
}

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check, for a condition that came true during the final sleep or a thread that was
  // held up past the deadline.
  return done();
}

// An upload on a raw socket that the test feeds by hand.
class RawUpload {
 public:
  // The length is only announced, not checked against what is sent later. A test can therefore
  // promise 5000 bytes, send 1000 and leave the server waiting in the middle of the body. The name
  // goes into the request line as it is, so it must need no encoding.
  RawUpload(std::uint16_t port, std::string_view name, std::uint64_t length, std::string_view range = {})
      : socket_(ctx_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string head = fmt::format("PUT /v0/put/{} HTTP/1.1\r\nhost: x\r\ncontent-length: {}\r\n", name, length);
    if (!range.empty()) head += fmt::format("range: {}\r\n", range);
    send(head + "\r\n");
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  void close() { socket_.close(); }
  // The whole answer (the server answers with a content-length).
  std::string answer() {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    // The search for the blank line comes first, so answer_complete is called only once the head
    // is whole. An error or a closed connection ends the loop and returns what has arrived so far.
    while (got.find("\r\n\r\n") == std::string::npos || !answer_complete(got)) {
      const size_t n = socket_.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    return got;
  }

 private:
  static bool answer_complete(const std::string& got) {
    const size_t end = got.find("\r\n\r\n");
    const size_t cl = got.find("content-length: ");
    if (cl == std::string::npos) return true;
    // The body starts four bytes after `end`, past the blank line. 16 is the length of
    // "content-length: ", and stoul stops at the carriage return after the number.
    return got.size() >= end + 4 + std::stoul(got.substr(cl + 16));
  }
  asio::io_context ctx_;
  tcp::socket socket_;
};

class FiledropReceiverHttp : public ::testing::Test {
 protected:
  // The server runs every request as sender nA, called laptop. The id is what appears in the names
  // of unfinished files, as in "big.bin.nA.partial"; the tests rely on that when they plant or
  // watch such files.
  void SetUp() override {
    receiver_ = *filedrop_receiver_new(dir_ / "inbox");
    server_ = std::make_unique<PeerApiServer>(receiver_, FiledropSender{"nA", "laptop"});
  }
  fs::path inbox() const { return dir_ / "inbox"; }
  // Source files live beside the inbox, not in it, so they never show up in its listings or
  // counts.
  fs::path local(std::string_view name, std::string_view data) {
    const fs::path p = dir_ / "local" / std::string(name);
    fs::create_directories(p.parent_path());
    write(p, data);
    return p;
  }

  // Fields are destroyed in reverse order: the server's thread stops first, then the test's hold
  // on the receiver goes, and the directory is removed last.
  test_support::TempDir dir_;
  std::shared_ptr<FiledropReceiver> receiver_;
  std::unique_ptr<PeerApiServer> server_;
};

TEST_F(FiledropReceiverHttp, PutListChecksumsAndResume) {
  EXPECT_EQ(curl({server_->url("/v0/put/")}).body, "[]");
  const std::string data = pattern(200000);
  // An upload that broke off after 70,000 bytes.
  {
    RawUpload up(server_->port(), "big.bin", data.size());
    up.send(std::string_view(data).substr(0, 70000));
    // Sending only hands the bytes to the system. Closing before the server has written all 70,000
    // could leave a shorter file and spoil the numbers below. Until the file exists, file_size
    // sets `ec` and returns a value that can't equal 70000.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(inbox() / "big.bin.nA.partial", ec) == 70000;
    }));
    up.close();
  }
  write(inbox() / "b.txt.nA.partial", "x");
  // Belongs to sender nB, so the listing for nA below must leave it out.
  write(inbox() / "c.txt.nB.partial", "x");
  // The broken upload has given up its claim.
  ASSERT_TRUE(eventually([&] { return receiver_->claim_partial(inbox() / "big.bin.nA.partial").has_value(); }));
  EXPECT_EQ(curl({server_->url("/v0/put/")}).body, R"(["b.txt","big.bin"])");
  auto sums = curl({server_->url("/v0/put/big.bin")});
  EXPECT_EQ(sums.status, 200);
  auto blocks = parse_block_checksums(sums.body);
  ASSERT_EQ(blocks.size(), 2u);
  // The 70,000 stored bytes make one full block of 65,536 and a last one of 4,464. The last block
  // may be short, and its size has to say so for the resume offset to come out right.
  EXPECT_EQ(blocks[0].size, 65536u);
  EXPECT_EQ(blocks[1].size, 70000u - 65536u);
  // A name with nothing received gives an empty list of checksums, which a sender can treat as a
  // start from zero.
  EXPECT_EQ(curl({server_->url("/v0/put/nothing.txt")}).body, "");

  const fs::path full = local("big.bin", data);
  // The local file matches both blocks, so the offset is their sum, and only the remaining 130,000
  // bytes go into the next upload.
  const std::uint64_t offset = *resume_offset(full, blocks);
  EXPECT_EQ(offset, 70000u);
  const fs::path tail = local("tail", std::string_view(data).substr(offset));
  base::log::Capture logs("pemvo_filedrop=info");
  auto put = curl({"-T", tail.string(), "-H", fmt::format("Range: bytes={}-", offset), server_->url("/v0/put/big.bin")});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, "{}\n");
  // Comparing the whole file proves that the tail was joined at exactly the right byte; an offset
  // wrong by one would still give a 200.
  EXPECT_EQ(read(inbox() / "big.bin"), data);
  EXPECT_FALSE(fs::exists(inbox() / "big.bin.nA.partial"));
  EXPECT_TRUE(logs.contains("resumed_from=70000")) << logs.text();
  EXPECT_TRUE(logs.contains("size=200000")) << logs.text();
}

TEST_F(FiledropReceiverHttp, NamesAndRanges) {
  const fs::path f = local("f", "hello");
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    int status;
    std::string body;
    std::string stored;  // "" when nothing is stored
  };
  // "bytes=N-" in lower case is the one range form accepted; an end, a suffix range or another
  // unit is refused as malformed. "bytes=100-" is well formed but lies beyond the 0 bytes stored,
  // hence its different message. The 250-byte name fits, but with ".nA.partial" it would be 261
  // bytes, over the usual 255-byte limit, so the unfinished file can't simply be called that.
  const Case cases[] = {
      {"/v0/put/a%20b.txt", {}, 200, "{}\n", "a b.txt"},
      {"/v0/put/a+b.txt", {}, 200, "{}\n", "a+b.txt"},
      {"/v0/put/%E5%A0%B1.txt", {}, 200, "{}\n", "報.txt"},
      {"/v0/put/%4", {}, 400, "invalid filename\n", ""},
      {"/v0/put/%zz", {}, 400, "invalid filename\n", ""},
      {"/v0/put/a%2Fb", {}, 400, "invalid filename\n", ""},
      {"/v0/put/x.partial", {}, 400, "invalid filename\n", ""},
      {"/v0/put/", {}, 400, "invalid filename\n", ""},
      {"/v0/put/r.txt", {"-H", "Range: bytes=10-20"}, 400, "invalid Range header\n", ""},
      {"/v0/put/r.txt", {"-H", "Range: bytes=-5"}, 400, "invalid Range header\n", ""},
      {"/v0/put/r.txt", {"-H", "Range: items=10-"}, 400, "invalid Range header\n", ""},
      {"/v0/put/r.txt", {"-H", "Range: Bytes=10-"}, 400, "invalid Range header\n", ""},
      {"/v0/put/r.txt", {"-H", "Range: bytes=100-"}, 400, "續傳位置超過已收到的 0 bytes\n", ""},
      {"/v0/put/" + std::string(250, 'n'), {}, 200, "{}\n", std::string(250, 'n')},
  };
  for (const Case& c : cases) {
    // Uses --data-binary instead of -T because curl adds the local file name to a URL that ends in
    // a slash, and "/v0/put/" would then no longer test an empty name.
    std::vector<std::string> args = {"-X", "PUT", "--data-binary", "@" + f.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back(server_->url(c.path));
    auto r = curl(args);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    if (!c.stored.empty()) {
      EXPECT_EQ(read(inbox() / c.stored), "hello") << c.path;
    }
  }
  // The refused offset left an empty partial file and nothing else behind.
  EXPECT_EQ(fs::file_size(inbox() / "r.txt.nA.partial"), 0u);
  // Four of the cases store a file. All hold "hello", yet none is treated as a duplicate, since
  // contents are compared only among candidates of the same name. The unfinished r.txt is not
  // listed.
  EXPECT_EQ(list_received_files(inbox()).size(), 4u);

  EXPECT_EQ(curl({server_->url("/other")}).body, "這台的 PeerAPI 只有 Filedrop（/v0/put/）\n");
  EXPECT_EQ(curl({server_->url("/other")}).status, 404);
  auto del = curl({"-X", "DELETE", server_->url("/v0/put/a.txt")});
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.body, "expected method GET or PUT\n");
}

TEST_F(FiledropReceiverHttp, OffsetBeyondAndShorterResend) {
  // With 50 bytes stored, an offset of 100 would leave a gap, so it is refused and the 50 bytes
  // stay for a later try.
  write(inbox() / "s.txt.nA.partial", std::string(50, 'a'));
  const fs::path f = local("f", "0123456789");
  auto r = curl({"-T", f.string(), "-H", "Range: bytes=100-", server_->url("/v0/put/s.txt")});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "續傳位置超過已收到的 50 bytes\n");
  EXPECT_EQ(fs::file_size(inbox() / "s.txt.nA.partial"), 50u);
  // A resend from 20 that is shorter than what is stored: the old tail goes.
  r = curl({"-T", f.string(), "-H", "Range: bytes=20-", server_->url("/v0/put/s.txt")});
  EXPECT_EQ(r.status, 200);
  // 20 kept bytes plus 10 new ones make 30. Without cutting the file, 20 old bytes would still
  // follow them.
  EXPECT_EQ(read(inbox() / "s.txt"), std::string(20, 'a') + "0123456789");
}

TEST_F(FiledropReceiverHttp, ParallelUploadsOfOneName) {
  const std::string first = pattern(100, 1);
  RawUpload up(server_->port(), "p.txt", first.size());
  up.send(std::string_view(first).substr(0, 10));
  // Once ten bytes are on disk the first upload surely holds its claim, so the second request is
  // bound to meet it. Without the wait either one could win.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::file_size(inbox() / "p.txt.nA.partial", ec) == 10;
  }));
  // The same sender again while that one runs.
  const fs::path f = local("p.txt", "other");
  auto busy = curl({"-T", f.string(), server_->url("/v0/put/p.txt")});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, "同一個檔案正在傳\n");
  // Another sender with the same name runs beside it and finishes first.
  PeerApiServer other(receiver_, FiledropSender{"nB", "desk"});
  EXPECT_EQ(curl({"-T", f.string(), other.url("/v0/put/p.txt")}).status, 200);
  up.send(std::string_view(first).substr(10));
  EXPECT_NE(up.answer().find("200 OK"), std::string::npos);
  // The plain name goes to whichever upload finishes first, not to the one that started first.
  EXPECT_EQ(read(inbox() / "p.txt"), "other");
  EXPECT_EQ(read(inbox() / "p (1).txt"), first);

  // Equal contents from two senders: one copy, the second a duplicate.
  base::log::Capture logs("pemvo_filedrop=info");
  // "other" is already stored as p.txt, so this upload finds its equal at index 0 and the inbox
  // stays at two files.
  EXPECT_EQ(curl({"-T", f.string(), server_->url("/v0/put/p.txt")}).status, 200);
  EXPECT_TRUE(logs.contains("duplicate=true")) << logs.text();
  EXPECT_EQ(list_received_files(inbox()).size(), 2u);
}

TEST_F(FiledropReceiverHttp, BrokenUploadKeepsWhatArrived) {
  base::log::Capture logs("pemvo_filedrop=info");
  {
    RawUpload up(server_->port(), "cut.bin", 5000);
    // Leaving the block destroys the socket with 4,000 of the announced bytes still unsent, which
    // is how the connection breaks here.
    up.send(pattern(1000));
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::file_size(inbox() / "cut.bin.nA.partial", ec) == 1000;
    }));
  }
  // The server notices the break on its own thread some time later. Waiting for its log line makes
  // sure the upload is over before the checksums are requested.
  ASSERT_TRUE(eventually([&] { return logs.contains("傳到一半斷了"); }));
  auto blocks = parse_block_checksums(curl({server_->url("/v0/put/cut.bin")}).body);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].size, 1000u);
  EXPECT_TRUE(logs.contains("from=laptop"));
}

TEST(FiledropReceiverRefusal, EveryRequestGets403) {
  test_support::TempDir dir;
  auto receiver = *filedrop_receiver_new(dir / "inbox");
  const std::string texts[] = {"這台沒有開放 Filedrop（伺服器沒有給 file-sharing 能力）",
                               "帶標籤的裝置不能用 Filedrop：只能在同一個使用者自己的裝置之間傳",
                               "Filedrop 只能傳給同一個使用者自己的裝置"};
  for (const std::string& text : texts) {
    // A verdict that holds a text instead of a sender is a refusal, and the text becomes the body
    // of the answer.
    PeerApiServer server(receiver, text);
    // An unknown path also gets 403 instead of 404: the verdict is looked at before the path.
    for (const char* path : {"/v0/put/", "/v0/put/a.txt", "/elsewhere"}) {
      auto r = curl({server.url(path)});
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, text + "\n") << path;
    }
    auto put = curl({"-X", "PUT", "--data-binary", "abc", server.url("/v0/put/a.txt")});
    EXPECT_EQ(put.status, 403);
  }
  // The refused PUT carried a body, so an empty inbox shows that not even a partial file was
  // created for it.
  EXPECT_TRUE(fs::is_empty(dir / "inbox"));
}

TEST(FiledropReceiverTiming, SilentConnectionIsClosedAfterTheHeadLimit) {
  test_support::TempDir dir;
  auto receiver = *filedrop_receiver_new(dir / "inbox");
  FiledropTiming timing;
  // Short enough to keep the test quick; the other tests use the default limits.
  timing.head_limit = std::chrono::milliseconds(200);
  PeerApiServer server(receiver, FiledropSender{"nA", "a"}, timing);
  asio::io_context ctx;
  tcp::socket s(ctx);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // The blank line that ends the head is never sent, so the server can't start on the request and
  // only the time limit can end the wait.
  asio::write(s, asio::buffer(std::string_view("GET /v0/put/ HTTP/1.1\r\n")));
  char c;
  boost::system::error_code ec;
  s.read_some(asio::buffer(&c, 1), ec);  // ends when the server closes
  // End of file means an orderly close with no answer before it; a byte of answer or a reset would
  // give another result.
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace pemvo::filedrop
