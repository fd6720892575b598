// The download and the decision against real TLS servers on loopback:
// `openssl s_server -WWW` serving a folder, and a scripted server for the
// answers s_server never gives.
#include "update/fetch.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include "base/async.h"
#include "base/encoding.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/test_pki.h"

namespace pemvo::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Kind = UpdateOutcome::Kind;

// Shared by the whole suite, so the authority and the server's key are made once and not for each
// test.
struct Env {
  test_support::TempDir dir;
  test_support::CertFiles cert;
};
// Set only when the suite's set-up got to its end; before that the unique_ptr there still owns the
// Env and frees it on an early return.
Env* g_env = nullptr;

std::string fixture() { return std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/update/update_server.py"; }
std::string www_fixture() { return std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/net/tls_server.py"; }

// The temporary stream closes at the end of its statement, so the data is in the file before a
// server or the code under test looks for it. An existing file is replaced.
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string hex_sha256(std::string_view data) {
  Sha256 s;
  s.update(data);
  const Digest d = s.finish();
  return base::hex_encode(d.data(), d.size());
}

// Each test gets a fresh `root_` and starts its own server with start_www() or start_raw(), which
// sets `address_`. get() and check() use that address, so one of the two must have run before
// them.
class UpdateFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = std::make_unique<Env>();
    auto pki = test_support::TestPki::create(env->dir.path());
    ASSERT_TRUE(pki.ok()) << pki.error().report();
    auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
    ASSERT_TRUE(cert.ok()) << cert.error().report();
    env->cert = *cert;
    // The client under test finds the authority through OpenSSL's default paths, so these are set
    // before the first connection.
    setenv("SSL_CERT_FILE", pki->ca_file().c_str(), 1);
    setenv("SSL_CERT_DIR", env->dir.path().c_str(), 1);
    g_env = env.release();
  }
  static void TearDownTestSuite() {
    delete g_env;
    g_env = nullptr;
  }

  // s_server -WWW over `root_`.
  void start_www() {
    auto p = FixtureProcess::start({"/usr/bin/python3", www_fixture(), "--cert", g_env->cert.cert, "--key",
                                    g_env->cert.key, "--no-trace", "--root", root_.path()});
    ASSERT_TRUE(p.ok()) << p.error().report();
    server_ = std::move(*p);
    address_ = "localhost:" + std::to_string(server_->ready()["port"].get<int>());
  }
  // Answers every request with `raw`.
  void start_raw(std::string_view raw, bool close_notify = true) {
    // Handed over as a file because the 2 MiB answer is more than Linux takes as a single
    // argument.
    write(root_ / "raw", raw);
    std::vector<std::string> argv = {"/usr/bin/python3", fixture(), "--cert", g_env->cert.cert, "--key",
                                     g_env->cert.key, "--raw", (root_ / "raw").string()};
    if (!close_notify) argv.push_back("--no-close-notify");
    auto p = FixtureProcess::start(argv);
    ASSERT_TRUE(p.ok()) << p.error().report();
    // Assigning drops the server of the previous case, so a loop can call this once for each
    // answer.
    server_ = std::move(*p);
    address_ = "localhost:" + std::to_string(server_->ready()["port"].get<int>());
  }

  // Runs the download alone, with no decision about the manifest. On failure the bytes already
  // collected are dropped and only the error comes back.
  base::Result<std::string> get(std::string path, uint64_t cap = kManifestCap) {
    base::Runtime rt;
    std::string body;
    // Refers to the local `body`, which works because block_on() returns only when the download
    // has ended.
    BodySink sink = [&body](std::span<const uint8_t> b) {
      body.append(reinterpret_cast<const char*>(b.data()), b.size());
      return base::ok_status();
    };
    UpdateServer server{address_, "", false};
    auto got = rt.block_on(http_get(server, std::move(path), cap, std::move(sink)));
    if (!got.ok()) return std::move(got).error();
    // The count http_get() reports must be the number of bytes the sink was given, without the
    // head.
    EXPECT_EQ(*got, body.size());
    return body;
  }

  // Without `stage` the image is downloaded only to be hashed. With it, the path names the
  // executable beside which the image is to be staged.
  base::Result<UpdateOutcome> check(CurrentBuild build, std::optional<ReleaseKey> key = std::nullopt,
                                    std::optional<fs::path> stage = std::nullopt, bool insecure = false) {
    base::Runtime rt;
    UpdateServer server{address_, "", insecure};
    return rt.block_on(check_for_update(server, std::move(build), key, stage));
  }

  // The path the client asks for, seen from the served folder. Rewriting it changes the next
  // answer without a restart of the server.
  void manifest(std::string_view text) { write(root_ / "dl/agent/manifest.json", text); }

  test_support::TempDir root_;
  std::unique_ptr<FixtureProcess> server_;
  std::string address_;
};

// The digest is made up and matches none of the images served here, so a manifest with a real
// digest always describes a different build.
const CurrentBuild kRunning{"linux-amd64", "0.1.0", std::string(64, 'a')};

TEST_F(UpdateFetch, DecidesFromTheManifestAndDownloadsOnlyWhenDue) {
  start_www();
  const std::string image = "the new agent, version 0.2.0";
  write(root_ / "dl/agent/linux-amd64", image);
  // Both values are taken from the image itself, so cases using this entry differ only in the
  // manifest around it and the `insecure` flag.
  const std::string entry = R"("linux-amd64":{"size":)" + std::to_string(image.size()) +
                            R"(,"sha256":")" + hex_sha256(image) + R"("})";
  struct Case {
    const char* label;
    std::string manifest;
    bool insecure;
    Kind kind;
    const char* reason;
  };
  // Each case but the last lacks one condition for an update. A matching digest outweighs the
  // higher version 9.0.0, and its capital letters show that the comparison ignores case. A
  // matching version is enough to stay, though the digest differs. The insecure case has the same
  // manifest as "newer", so the flag alone turns it down.
  const Case cases[] = {
      {"server declines", R"({"version":"0.2.0","files":{)" + entry + "}}", false, Kind::Declined,
       "伺服器關閉了 agent 自動更新"},
      {"no entry", R"({"version":"0.2.0","auto_update":true,"files":{}})", false, Kind::UpToDate, ""},
      {"same digest", R"({"version":"9.0.0","auto_update":true,"files":{"linux-amd64":{"sha256":")" +
                          std::string(64, 'A') + R"("}}})",
       false, Kind::UpToDate, ""},
      {"same version", R"({"version":"0.1.0","auto_update":true,"files":{)" + entry + "}}", false,
       Kind::UpToDate, ""},
      {"no version", R"({"auto_update":true,"files":{)" + entry + "}}", false, Kind::UpToDate, ""},
      {"insecure without key", R"({"version":"0.2.0","auto_update":true,"files":{)" + entry + "}}", true,
       Kind::Declined, "不驗伺服器憑證（insecure）又沒有內建發行簽章公鑰：不自動更新"},
      {"newer", R"({"version":"0.2.0","auto_update":true,"files":{)" + entry + "}}", false,
       Kind::Available, ""},
  };
  for (const Case& c : cases) {
    manifest(c.manifest);
    auto r = check(kRunning, std::nullopt, std::nullopt, c.insecure);
    ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().report();
    EXPECT_EQ(r->kind, c.kind) << c.label;
    EXPECT_EQ(r->reason, c.reason) << c.label;
    EXPECT_EQ(r->image, nullptr) << c.label;  // only hashed
  }

  // Staged beside an executable: the image lands in a 0755 file there.
  const fs::path exe = root_ / "bin/pemvo-agent";
  write(exe, "old");
  // The manifest on disk is still the one from the last case, so "newer" has to stay last in the
  // table.
  auto staged = check(kRunning, std::nullopt, exe);
  ASSERT_TRUE(staged.ok()) << staged.error().report();
  ASSERT_EQ(staged->kind, Kind::Available);
  EXPECT_EQ(staged->version, "0.2.0");
  ASSERT_NE(staged->image, nullptr);
  EXPECT_EQ(staged->image->path().parent_path(), exe.parent_path());
  // The mask leaves out bits beyond the nine for owner, group and others.
  EXPECT_EQ(fs::status(staged->image->path()).permissions() & fs::perms::all, fs::perms(0755));
  std::ifstream in(staged->image->path(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);

  // The former executable stays beside the new one under the .exe.old name until
  // remove_old_executable() is called.
  ASSERT_TRUE(swap_executable(exe, *staged->image).ok());
  std::ifstream now(exe, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), image);
  EXPECT_TRUE(fs::exists(root_ / "bin/pemvo-agent.exe.old"));
  remove_old_executable(exe);
  EXPECT_FALSE(fs::exists(root_ / "bin/pemvo-agent.exe.old"));
}

// What the folder saw of the executable's own name during swaps: the name
// must never leave (no delete, no move away), so that a process stopped at
// any point leaves an executable to start.
TEST(SwapExecutable, TheExecutablesNameNeverLeavesItsPath) {
  test_support::TempDir dir;
  const fs::path exe = dir / "pemvo-agent";
  write(exe, "version 1");
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // more events.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added after "version 1" was written, so the events come from the swaps alone.
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE), 0);
  // Two rounds, because the second one finds an .exe.old from the first already in its way.
  for (int v = 2; v <= 3; ++v) {
    auto image = StagedImage::create(exe);
    ASSERT_TRUE(image.ok()) << image.error().report();
    const std::string text = "version " + std::to_string(v);
    ASSERT_TRUE((*image)->write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).ok());
    ASSERT_TRUE(swap_executable(exe, **image).ok());
  }
  std::vector<std::string> left;  // events that took the name away
  alignas(inotify_event) char buf[1 << 16];
  for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
    for (char* at = buf; at < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(at);
      // A rename onto the name arrives as IN_MOVED_TO and is allowed: the name then points to the
      // new file without a gap. Events on the folder itself have no name, hence the check of
      // `len`.
      if (e->len > 0 && std::string(e->name) == "pemvo-agent" && (e->mask & (IN_DELETE | IN_MOVED_FROM))) {
        left.push_back(e->mask & IN_DELETE ? "deleted" : "moved away");
      }
      // `len` counts the padding after the name too, so this lands on the next event.
      at += sizeof(inotify_event) + e->len;
    }
  }
  ::close(watch);
  EXPECT_EQ(left, std::vector<std::string>{});
  std::ifstream now(exe, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(now), {}), "version 3");
  std::ifstream old(dir / "pemvo-agent.exe.old", std::ios::binary);
  // After the second swap the backup is the version just replaced; "version 1" is gone.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "version 2");
}

TEST_F(UpdateFetch, RefusedImagesLeaveNothingBehind) {
  start_www();
  const std::string image = "genuine image";
  const std::string tampered = "tampered image";
  const fs::path exe = root_ / "bin/pemvo-agent";
  write(exe, "old");
  struct Case {
    const char* label;
    std::string served;
    std::string entry;
    const char* error;
  };
  // Each case is refused for one reason. In "wrong size" the digest is right, but the entry says
  // 14 bytes for an image of 13. In "missing file" the server's answer still gets as far as the
  // hash, and the digest is what refuses it.
  const Case cases[] = {
      {"tampered", tampered, R"({"sha256":")" + hex_sha256(image) + R"("})", "SHA-256 不符"},
      {"wrong size", image, R"({"size":)" + std::to_string(image.size() + 1) + R"(,"sha256":")" +
                                hex_sha256(image) + R"("})",
       "大小不符（下載不完整？）"},
      {"missing file", "", R"({"sha256":")" + hex_sha256(image) + R"("})", "SHA-256 不符"},
  };
  for (const Case& c : cases) {
    // Without this, "missing file" would be served the image of the case before it. Removing a
    // file that is not there is no error.
    fs::remove(root_ / "dl/agent/linux-amd64");
    if (!c.served.empty()) write(root_ / "dl/agent/linux-amd64", c.served);
    manifest(R"({"version":"0.2.0","auto_update":true,"files":{"linux-amd64":)" + c.entry + "}}");
    auto r = check(kRunning, std::nullopt, exe);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().report(), c.error) << c.label;
    size_t files = 0;
    // Only the "old" executable may be in the folder. The count is taken while `r` is still alive,
    // so the clean-up cannot depend on the result being destroyed.
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
      (void)e;
      ++files;
    }
    EXPECT_EQ(files, 1u) << c.label << ": the staged file stays behind";
  }
}

TEST_F(UpdateFetch, ResponsesTheDownloadRefusesOrAccepts) {
  struct Case {
    const char* label;
    std::string raw;
    bool close_notify;
    const char* error;  // nullptr: the body below
    const char* body;
  };
  // Without a Content-Length the body runs to the end of the connection, and only the first blank
  // line splits off the head. With one, the count must match exactly: 11 or 13 bytes for a
  // declared 12 are both refused. For the longest head, the status line with its CR LF is 17 bytes
  // and "X: " is 3, so kHeadRoom - 20 letters make exactly kHeadRoom bytes before the blank line;
  // one more letter is refused.
  const Case cases[] = {
      {"no length, no close_notify", "HTTP/1.1 200 OK\r\n\r\nbody\r\n\r\nmore", false, nullptr, "body\r\n\r\nmore"},
      {"length matches", "HTTP/1.0 200\r\nContent-Length: 4\r\n\r\nbody", true, nullptr, "body"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n01234567890", true,
       "下載不完整（11 / 12 bytes）", nullptr},
      {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789012", false,
       "下載不完整（13 / 12 bytes）", nullptr},
      {"not found", "HTTP/1.1 404 Not Found\r\n\r\n", true, "/dl/agent/manifest.json：HTTP/1.1 404 Not Found",
       nullptr},
      {"no blank line", "HTTP/1.1 200 OK\r\n", true, "回應格式不對", nullptr},
      {"head of the longest length", "HTTP/1.1 200 OK\r\nX: " + std::string(kHeadRoom - 20, 'h') + "\r\n\r\nbody",
       true, nullptr, "body"},
      {"head one byte longer", "HTTP/1.1 200 OK\r\nX: " + std::string(kHeadRoom - 19, 'h') + "\r\n\r\nbody", true,
       "回應格式不對", nullptr},
      // Past the manifest's cap and its room: a head, not a body, too large.
      {"2 MiB head", "HTTP/1.1 200 OK\r\nX: " + std::string(2 << 20, 'h'), true, "回應格式不對", nullptr},
  };
  for (const Case& c : cases) {
    start_raw(c.raw, c.close_notify);
    auto r = get(std::string(kManifestPath));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().report();
      EXPECT_EQ(*r, c.body) << c.label;
    } else {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().report(), c.error) << c.label;
    }
    // Checked for refused answers as well, since the request goes out before the answer is judged.
    // The whole head is compared, so an added or reordered header fails; Host carries no port
    // although `address_` has one.
    auto req = server_->wait_for("request", 5s);
    ASSERT_TRUE(req) << c.label;
    EXPECT_EQ((*req)["head"].get<std::string>(),
              "GET /dl/agent/manifest.json HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
              "User-Agent: pemvo-agent/0.1.0\r\n\r\n");
  }
}

TEST_F(UpdateFetch, ABodyOfExactlyTheCapIsReadAndOneMoreChunkIsTooMuch) {
  start_www();
  // A TLS record holds at most 16384 bytes, so a body of this size takes at least 13 of them and
  // the cap is tested across many reads.
  const uint64_t cap = 200'000;
  write(root_ / "exact", std::string(cap, 'x'));
  auto exact = get("/exact", cap);
  ASSERT_TRUE(exact.ok()) << exact.error().report();
  EXPECT_EQ(exact->size(), cap);
  // Even with one kHeadRoom granted to the head, the body is another kHeadRoom past the cap, so
  // the result does not hang on how long the server's head is.
  write(root_ / "big", std::string(cap + 2 * kHeadRoom, 'x'));
  auto big = get("/big", cap);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().report(), "回應太大");
}

}  // namespace
}  // namespace pemvo::update
