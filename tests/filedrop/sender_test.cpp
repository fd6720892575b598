// The sender's side of the talk against a scripted receiver in Python.
#include "filedrop/sender.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.h"
#include "base/encoding.h"
#include "filedrop/names.h"
#include "tcp_stream.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/sanitizers.h"
#include "test_files.h"

namespace pemvo::filedrop {
namespace {
using test::pattern;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using test_support::FixtureProcess;

std::string sha256_hex(std::string_view data) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), d);
  return base::hex_encode(d, sizeof d);
}

// A failed start is recorded as a test failure and returns null, so callers must check the pointer
// before they use it.
std::unique_ptr<FixtureProcess> standin(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3", PEMVO_SOURCE_DIR "/tests/fixtures/mesh/peerapi_standin.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = FixtureProcess::start(argv);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().report());
  return p.ok() ? std::move(*p) : nullptr;
}

struct Sent {
  // The result type needs a value from the start; this one shows up as an error if a result is
  // ever read without a run.
  base::Result<SentFile> result = base::Error("not run");
  std::string progress;
};

// Runs one whole upload on a fresh connection and blocks until it is over. The runtime and disk
// workers are new each time, so no state passes from one case to the next.
Sent send(const FixtureProcess& peer, const fs::path& path) {
  base::Runtime rt(1);
  DiskWorkers workers(1);
  std::ostringstream progress;
  const std::uint16_t port = peer.ready()["port"];
  // The coroutine reads its captures through the lambda object. That temporary lives until the end
  // of this statement, and block_on does not return before the coroutine is done, so the
  // references stay valid.
  auto result = rt.block_on([&]() -> base::Task<base::Result<SentFile>> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    co_await s.async_connect(ep, asio::use_awaitable);
    testing::OwnedTcpStream stream(std::move(s));
    const std::string name = path.filename().string();
    // Only a value handed to send_file; the connection itself goes to the loopback port above.
    const std::string host = "100.64.0.2:41641";
    co_return co_await send_file(stream, path, name, host, workers, progress);
  }());
  return Sent{std::move(result), progress.str()};
}

TEST(FiledropSender, AnswersOfThePeer) {
  test_support::TempDir dir;
  const std::string data = pattern(300000);
  const fs::path file = dir / "f.bin";
  std::ofstream(file, std::ios::binary) << data;
  const std::string blocks = "blocks:" + file.string();
  struct Case {
    std::vector<std::string> args;
    std::string error;          // empty: success
    std::string range;          // of the PUT; empty: none
    std::uint64_t length = 0;   // of the PUT
  };
  // The error and length columns decide the checks below. With 131,072 of 300,000 bytes already at
  // the peer, the PUT starts there and carries 168,928. When the peer has everything, an empty PUT
  // still goes out at offset 300,000 so that the file can be finished. A 404 to the GET only means
  // a start from zero, while a 403 ends the talk before any PUT.
  const Case cases[] = {
      {{"--get", "empty"}, "", "", data.size()},
      {{"--get", "status:404:none"}, "", "", data.size()},
      {{"--get", "status:403: 不收 \n"}, "對方不收：不收", "", 0},
      {{"--get", blocks, "--blocks", "131072"}, "", "bytes=131072-", data.size() - 131072},
      {{"--get", blocks}, "", fmt::format("bytes={}-", data.size()), 0},
      {{"--put", "status:409:同一個檔案正在傳"}, "對方那邊衝突：同一個檔案正在傳", "", data.size()},
      {{"--put", "status:404:nope"}, "對方回 404 Not Found：nope", "", data.size()},
      {{"--put", "status:599:odd"}, "對方回 599 <unknown status code>：odd", "", data.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto peer = standin(c.args);
    ASSERT_TRUE(peer);
    auto sent = send(*peer, file);
    if (c.error.empty()) {
      ASSERT_TRUE(sent.result.ok()) << sent.result.error().report();
      // What was not sent must have been skipped: 300,000 - 168,928 = 131,072. A full upload gives
      // 0.
      EXPECT_EQ(sent.result->offset, data.size() - c.length);
    } else {
      ASSERT_FALSE(sent.result.ok());
      EXPECT_EQ(sent.result.error().message(), c.error);
    }
    // With no bytes to send there is nothing to report, so the progress output stays empty.
    if (c.length == 0 && c.error.empty()) {
      EXPECT_EQ(sent.progress, "");
    }
    if (c.error.starts_with("對方不收")) continue;  // no PUT
    auto put = peer->wait_for("put", std::chrono::seconds(10));
    ASSERT_TRUE(put);
    EXPECT_EQ((*put)["path"], "/v0/put/f.bin");
    EXPECT_EQ((*put)["range"].is_null() ? "" : (*put)["range"].get<std::string>(), c.range);
    EXPECT_EQ((*put)["length"], c.length);
    // The hash covers the tail alone, so it catches a PUT that has the right length but was read
    // from the wrong place in the file.
    EXPECT_EQ((*put)["sha256"], sha256_hex(std::string_view(data).substr(data.size() - c.length)));
  }
}

using test_support::kAddressSanitizer;

// VmHWM is the highest resident size so far, in KiB. It never falls on its own, so the difference
// of two readings shows how far a step pushed the peak up, even if the memory was freed again.
// Returns 0 when the line is absent.
std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}

TEST(FiledropSender, OversizedBlockListIsDroppedAndTheUploadStartsOver) {
  test_support::TempDir dir;
  const std::string data = pattern(100000);
  const fs::path file = dir / "g.bin";
  std::ofstream(file, std::ios::binary) << data;
  auto peer = standin({"--get", "huge:1073741824"});
  ASSERT_TRUE(peer);
  // Read after the test data exists, so the growth measured below belongs to the upload alone.
  const std::uint64_t before = peak_rss_kib();
  auto sent = send(*peer, file);
  ASSERT_TRUE(sent.result.ok()) << sent.result.error().report();
  // A list that is too long is dropped whole; a resume from its first part would give an offset
  // above 0.
  EXPECT_EQ(sent.result->offset, 0u);
  ASSERT_TRUE(peer->wait_for("huge_sent", std::chrono::seconds(10)));
  auto put = peer->wait_for("put", std::chrono::seconds(10));
  ASSERT_TRUE(put);
  EXPECT_TRUE((*put)["range"].is_null());
  EXPECT_EQ((*put)["sha256"], sha256_hex(data));
  // The address sanitizer keeps freed memory in quarantine.
  if (!kAddressSanitizer) {
    // The peer offers 1 GiB, so growth below 32 MiB shows that the answer was not collected in
    // memory before being dropped.
    EXPECT_LT(peak_rss_kib() - before, 32u * 1024u);
  }
  // 100,000 bytes fill only two blocks of 64 KiB, so the cap leaves plenty of room above an honest
  // list.
  EXPECT_EQ(block_list_cap(100000), 256u);
}

}  // namespace
}  // namespace pemvo::filedrop
