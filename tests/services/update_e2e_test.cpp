// The self-update as the agent runs it: the `update` command of three builds
// (no key, a test release key, a key that is no point) against
// `openssl s_server -WWW`, images signed with `openssl pkeyutl`, and the
// periodic task in-process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

#include "base/async.h"
#include "base/encoding.h"
#include "base/log.h"
#include "config/agent_config.h"
#include "update/self_update.h"
#include "service_test_support.h"
#include "test_support/fixture_process.h"
#include "test_support/process.h"
#include "test_support/sanitizers.h"
#include "test_support/test_pki.h"
#include "update/update.h"

namespace pemvo::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::FixtureProcess;

// The tests put a copy of an agent build in a temporary folder, publish an image and its manifest
// through a local TLS server, run the copy's `update` command or the in-process task, and compare
// exit code, output and file digests. One certificate authority serves a whole suite through `g`,
// while SetUp() gives each test its own server, folders and agent.toml. install() must come before
// offer() and openssl_sign(), because both work on the image bytes it sets. Trust reaches child
// agents through `env` and the in-process task through this process's own environment.
void write(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}
// The hex form goes into the manifest's sha256 field as it is; openssl_sign() decodes it back to
// the raw bytes.
std::string hex_sha256(std::string_view data) {
  update::Sha256 s;
  s.update(data);
  const auto d = s.finish();
  return base::hex_encode(d.data(), d.size());
}

// `cert` and `ca` name files inside `dir`, which deletes them when it goes, so the three must live
// and die together.
struct Shared {
  test_support::TempDir dir;
  test_support::CertFiles cert;
  std::string ca;
};
// Set only between suite setup and teardown. UpdateTask inherits both static functions, so
// googletest runs them again for that suite and `g` then points to a new authority.
Shared* g = nullptr;

class AgentUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Local ownership until nothing more can fail: an ASSERT returns from here, and the folder is
    // then removed with `g` still null.
    auto s = std::make_unique<Shared>();
    auto pki = test_support::TestPki::create(s->dir.path());
    ASSERT_TRUE(pki.ok()) << pki.error().report();
    auto cert = pki->issue("server", {"DNS:localhost", "IP:127.0.0.1"});
    ASSERT_TRUE(cert.ok()) << cert.error().report();
    s->cert = *cert;
    s->ca = pki->ca_file();
    // Overwrites an inherited value, so that TLS clients in this process trust the suite's
    // authority. The path changes with each suite, as the folder does.
    setenv("SSL_CERT_FILE", s->ca.c_str(), 1);
    g = s.release();
  }
  static void TearDownTestSuite() {
    delete g;
    g = nullptr;
  }

  // The server starts on a still empty `root_`; what install() and offer() write there later is
  // what it serves.
  void SetUp() override {
    auto p = FixtureProcess::start({"/usr/bin/python3",
                                    std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/net/tls_server.py",
                                    "--cert", g->cert.cert, "--key", g->cert.key, "--no-trace", "--root",
                                    root_.path()});
    ASSERT_TRUE(p.ok()) << p.error().report();
    server_ = std::move(*p);
    // The name has to be one the certificate was issued for, and the port is the one the fixture
    // reports in its ready event, so no fixed port is claimed.
    address_ = "localhost:" + std::to_string(server_->ready()["port"].get<int>());
    write(work_ / "agent.toml", "server = \"" + address_ + "\"\ntoken = \"t\"\n");
  }

  // A copy of `build` to update, and the image offered.
  fs::path install(const char* build) {
    const fs::path exe = work_ / "bin/pemvo-agent";
    fs::create_directories(exe.parent_path());
    // A refused update leaves the copy as it was, so it is made only once per build.
    if (installed_ != build || !fs::exists(exe)) fs::copy_file(build, exe, fs::copy_options::overwrite_existing);
    // Records which build was copied last, not what the file holds now. After a successful update,
    // another install() of the same build would keep the downloaded image.
    installed_ = build;
    // Plain text is enough: the tests compare its bytes and never start it. The first test copies
    // a real build back before it runs that path again.
    image_ = "image of 0.2.0";
    write(root_ / "dl/agent/linux-amd64", image_);
    return exe;
  }
  // The manifest offering `image_` with the given signature and size.
  void offer(const std::string& sig, std::optional<uint64_t> size = std::nullopt,
             const std::string& served_digest_of = "") {
    const std::string digest = hex_sha256(served_digest_of.empty() ? image_ : served_digest_of);
    write(root_ / "dl/agent/manifest.json",
          R"({"version":"0.2.0","auto_update":true,"files":{"linux-amd64":{"size":)" +
              std::to_string(size.value_or(image_.size())) + R"(,"sha256":")" + digest + R"(","sig":")" + sig +
              R"("}}})");
  }
  // `openssl pkeyutl -sign -rawin` over the 32 digest bytes.
  std::string openssl_sign() {
    const auto d = hex_sha256(image_);
    // The message to sign is the 32 raw digest bytes. Signing the 64 hex characters would give a
    // signature over something else, and the accepting case would fail.
    auto raw = base::hex_decode(d);
    write(work_ / "digest.bin", std::string(raw->begin(), raw->end()));
    auto out = test_support::run_command(
        {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
         std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/update/release-test-key.pem", "-in",
         (work_ / "digest.bin").string(), "-out", (work_ / "sig.bin").string()});
    EXPECT_TRUE(out.ok() && out->exit_code == 0) << (out.ok() ? out->err : out.error().report());
    return base::hex_encode(read_all(work_ / "sig.bin"));
  }
  // NO_COLOR keeps the output plain, since callers compare whole strings. When the program cannot
  // be run, the default result has exit code -1, so the caller's exit code check fails as well.
  test_support::CommandOutput run(const fs::path& exe, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "SSL_CERT_FILE=" + g->ca, "NO_COLOR=1", exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = test_support::run_command(argv);
    EXPECT_TRUE(out.ok());
    return out.ok() ? *out : test_support::CommandOutput{};
  }

  // Both folders are declared before `server_` and so destroyed after it: the fixture object goes
  // first, then the folder it serves.
  test_support::TempDir root_;
  test_support::TempDir work_;
  std::unique_ptr<FixtureProcess> server_;
  std::string address_;
  std::string image_;
  std::string installed_;
};

TEST_F(AgentUpdate, AppliesAVerifiedImageAndTheNextTunnelRunRemovesTheOldFile) {
  const fs::path exe = install(PEMVO_AGENT_EXE);
  const std::string before = file_digest(exe);
  // This build has no key and takes the image without a signature; the signed build refuses the
  // same offer in the next test.
  offer("");
  const std::string config = (work_ / "agent.toml").string();

  auto checked = run(exe, {"update", "--config", config, "--check"});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "目前版本 0.1.0（linux-amd64）\n有新版 0.2.0（加 --check 以外的參數執行就會更新）\n");
  EXPECT_EQ(file_digest(exe), before);
  // One entry means the agent alone: `--check` left neither a partial download nor an old copy
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1);

  auto applied = run(exe, {"update", "--config", config});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(applied.out, "目前版本 0.1.0（linux-amd64）\n已更新到 0.2.0：" + exe.string() +
                             "。系統服務會在下次重新啟動時用新版（或現在重新啟動服務）\n");
  EXPECT_EQ(read_all(exe), image_);
  // The mask keeps the nine read, write and execute bits, so a set-id or sticky bit would not show
  // here. The downloaded file must come out executable, as it takes the agent's place.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
  const fs::path old = work_ / "bin/pemvo-agent.exe.old";
  EXPECT_EQ(file_digest(old), before);

  // The next program at that path (here the same build again) deletes the
  // old file when `tunnel run` starts, before it connects anywhere.
  fs::copy_file(PEMVO_AGENT_EXE, exe, fs::copy_options::overwrite_existing);
  // start() waits for a ready event, which the agent does not print, so the shell prints one
  // first. `exec` then makes the agent the very process the fixture holds, with its output kept
  // off the event channel.
  auto tunnel = FixtureProcess::start({"/bin/sh", "-c",
                                       "echo '{\"ev\":\"ready\"}'; exec " + exe.string() +
                                           " tunnel run --server 127.0.0.1:9 --token t >/dev/null 2>&1"});
  ASSERT_TRUE(tunnel.ok());
  // The removal happens in the other process at its own pace, so this polls for up to 1000 × 10
  // ms, about 10 seconds.
  for (int i = 0; i < 1000 && fs::exists(old); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(AgentUpdate, RefusedImagesLeaveTheExecutableAlone) {
  struct Case {
    const char* label;
    const char* build;
    enum { Unsigned, Good, Bad, Malformed, Tampered, WrongSize } offer;
    const char* error;
  };
  // Rows with the same build stand together, so install() copies each build once and the digest
  // checks also show that one refusal leaves nothing behind for the next. The last row has a good
  // signature, which pins the error on the built-in key.
  const Case cases[] = {
      {"tampered", PEMVO_AGENT_EXE, Case::Tampered, "SHA-256 不符"},
      {"wrong size", PEMVO_AGENT_EXE, Case::WrongSize, "大小不符（下載不完整？）"},
      {"missing signature", PEMVO_SIGNED_AGENT_EXE, Case::Unsigned, "這個 agent 要求發行簽章，但伺服器上的檔案沒有簽"},
      {"malformed signature", PEMVO_SIGNED_AGENT_EXE, Case::Malformed, "簽章格式不對"},
      {"bad signature", PEMVO_SIGNED_AGENT_EXE, Case::Bad, "發行簽章不對：拒絕更新"},
      {"key not a point", PEMVO_BAD_KEY_AGENT_EXE, Case::Good, "內建的公鑰不對"},
  };
  for (const Case& c : cases) {
    const fs::path exe = install(c.build);
    const std::string before = file_digest(exe);
    const std::string good = openssl_sign();
    // Reversing the hex text keeps its length and digits, so it passes as a signature in form and
    // fails only when verified. Dropping two characters removes one byte, which already fails the
    // format check.
    switch (c.offer) {
      case Case::Unsigned: offer(""); break;
      case Case::Good: offer(good); break;
      case Case::Bad: offer(std::string(good.rbegin(), good.rend())); break;
      case Case::Malformed: offer(good.substr(2)); break;
      case Case::Tampered: offer("", std::nullopt, image_ + "x"); break;
      case Case::WrongSize: offer("", image_.size() - 1); break;
    }
    auto r = run(exe, {"update", "--config", (work_ / "agent.toml").string()});
    EXPECT_EQ(r.exit_code, 1) << c.label;
    EXPECT_EQ(r.err, std::string("Error: ") + c.error + "\n") << c.label;
    EXPECT_EQ(file_digest(exe), before) << c.label;
    // Counts what lies beside the agent: a refused download must not stay there either.
    EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1) << c.label;
  }

  // The same signed build accepts the image its key signed.
  const fs::path exe = install(PEMVO_SIGNED_AGENT_EXE);
  offer(openssl_sign());
  auto ok = run(exe, {"update", "--config", (work_ / "agent.toml").string()});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(read_all(exe), image_);
}

// The agent's peak resident size (KiB) and exit code for one `update` run.
struct Measured {
  // The -1 defaults stay when the process could not be started or waited for, so the exit code
  // checks fail.
  long peak_kib = -1;
  int exit_code = -1;
  std::string err;
};
// wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give the largest of all
// children so far. `env` replaces itself with the agent, so the figure belongs to the agent's
// process.
Measured measure(const fs::path& exe, const fs::path& config, const fs::path& out) {
  Measured m;
  const pid_t pid = test_support::start_process(
      {"env", "SSL_CERT_FILE=" + g->ca, "NO_COLOR=1", exe.string(), "update", "--config", config.string()}, out);
  if (pid <= 0) return m;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.peak_kib = usage.ru_maxrss;
  // An agent killed by a signal has no exit code and reports -1, so a crash cannot pass for the
  // expected refusal with code 1.
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Standard output and error share one file, which is why the expected text further down begins
  // with the version line.
  m.err = read_all(out);
  return m;
}

TEST_F(AgentUpdate, ServersThatNeverEndTheirHeadOrBodyCostLittleMemoryAndChangeNothing) {
  const fs::path exe = install(PEMVO_AGENT_EXE);
  const std::string before = file_digest(exe);
  // Idle: the same command told that it is up to date.
  write(root_ / "dl/agent/manifest.json", R"({"version":"0.2.0","auto_update":true,"files":{}})");
  const Measured idle = measure(exe, work_ / "agent.toml", work_ / "idle.out");
  // An ASSERT, because every memory check below subtracts this baseline.
  ASSERT_EQ(idle.exit_code, 0) << idle.err;

  // The offer names no size, so the declared length cannot end the download. The digest is only
  // filler: the expected errors concern the response itself.
  write(work_ / "offer.json",
        R"({"version":"0.2.0","auto_update":true,"files":{"linux-amd64":{"sha256":")" + std::string(64, '0') +
            R"("}}})");
  struct Case {
    const char* label;
    const char* endless;
    bool manifest_served;  // else the manifest never ends either
    const char* error;
  };
  const Case cases[] = {
      {"endless manifest head", "head", false, "Error: 回應格式不對\n"},
      {"endless manifest body", "body", false, "Error: 回應太大\n"},
      {"endless image head", "head", true, "Error: 回應格式不對\n"},
      {"endless image body", "body", true, "Error: 回應太大\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(PEMVO_SOURCE_DIR) + "/tests/fixtures/update/update_server.py",
                                     "--cert", g->cert.cert, "--key", g->cert.key, "--endless", c.endless};
    // Without a manifest file the endless part meets the agent's first request; with one, the
    // manifest arrives whole and the image request gets it.
    if (c.manifest_served) argv.insert(argv.end(), {"--manifest", (work_ / "offer.json").string()});
    auto hostile = FixtureProcess::start(argv);
    ASSERT_TRUE(hostile.ok()) << hostile.error().report();
    const fs::path config = work_ / "hostile.toml";
    write(config, "server = \"localhost:" + std::to_string((*hostile)->ready()["port"].get<int>()) +
                      "\"\ntoken = \"t\"\n");
    const Measured m = measure(exe, config, work_ / "hostile.out");
    EXPECT_EQ(m.exit_code, 1) << c.label;
    EXPECT_EQ(m.err, "目前版本 0.1.0（linux-amd64）\n" + std::string(c.error)) << c.label;
    // The address sanitizer keeps freed memory in quarantine, so its build
    // grows however flat the agent's own use is.
    if (!test_support::kAddressSanitizer) {
      // Both sides are in KiB, so the allowance is 64 MiB above idle: from 20000 KiB idle, a peak
      // of 85536 still passes. Subtracting idle takes out what the program needs just to run.
      EXPECT_LE(m.peak_kib - idle.peak_kib, 64 * 1024) << c.label << ": idle " << idle.peak_kib << " KiB, peak "
                                                       << m.peak_kib << " KiB";
    }
    RecordProperty(std::string(c.label) + " peak above idle KiB", std::to_string(m.peak_kib - idle.peak_kib));
    EXPECT_EQ(file_digest(exe), before) << c.label;
    EXPECT_EQ(std::distance(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()), 1) << c.label;
  }
}

// The periodic task in this process, with the waits made long so that only
// the update signal can start a check.
class UpdateTask : public AgentUpdate {
 protected:
  // Written by the callback on a runtime thread and read by the test, hence the mutex.
  struct Ended {
    std::mutex mu;
    std::optional<int> code;
    std::chrono::steady_clock::duration grace{};
  };
  AutoUpdateDeps deps(const fs::path& exe, std::shared_ptr<Ended> ended) {
    AutoUpdateDeps d;
    d.settings.update.first_check = 1h;
    d.settings.update.period = 1h;
    d.executable = exe;
    // Stands in for ending the process, which would take the test binary down with it. The shared
    // pointer is captured by value, so the record lives as long as any copy of the callback.
    d.end_process = [ended](std::chrono::steady_clock::duration grace, int code) {
      std::lock_guard lock(ended->mu);
      ended->code = code;
      ended->grace = grace;
    };
    return d;
  }
};

TEST_F(UpdateTask, ASignalStartsACheckThatTheServiceInstallsAndOthersReport) {
  const fs::path exe = install(PEMVO_AGENT_EXE);
  offer("");
  const std::string before = file_digest(exe);
  struct Case {
    bool from_service;
    const char* line;
  };
  // Manual mode has to come first: it leaves the executable alone, while the service round
  // replaces it and install() ran only once, before the loop.
  for (const Case c : {Case{false, "有新版：不是系統服務，請手動執行 `pemvo-agent update` version=0.2.0"},
                       Case{true, "已下載並驗證新版，重新啟動套用 from=0.1.0 to=0.2.0"}}) {
    base::log::Capture logs("info");
    AgentConfig config = agent_config_default_named("x");
    config.server = address_;
    config.token = "t";
    base::CancelToken token;
    auto ended = std::make_shared<Ended>();
    base::Runtime rt(2);
    config.update_signal->raise();  // kept until the task waits
    // A coroutine lambda's captures live in the closure, not in the coroutine's frame, so `task`
    // must outlive block_on() and `stopper` must outlive the select.
    auto task = [&]() -> base::Task<void> {
      auto run = auto_update_task(config, token, c.from_service, deps(exe, ended));
      if (!c.from_service) {
        // Manual mode keeps waiting after its report; stop it once seen.
        auto stopper = [&]() -> base::Task<void> {
          while (!logs.contains("有新版")) co_await base::sleep_for(5ms);
          token.cancel();
        };
        co_await base::select(std::move(run), stopper());
        co_return;
      }
      // Nothing outside cancels the token in service mode: the task has to install, call
      // end_process and return by itself.
      co_await std::move(run);
    };
    rt.block_on(task());
    EXPECT_TRUE(logs.contains(c.line)) << logs.text();
    EXPECT_TRUE(logs.contains("自動更新：開啟 version=0.1.0 target=linux-amd64 mode=" +
                              std::string(c.from_service ? "Replace" : "Manual") + " signed=false"))
        << logs.text();
    std::lock_guard lock(ended->mu);
    if (c.from_service) {
      EXPECT_EQ(ended->code, 75);
      EXPECT_EQ(ended->grace, 300ms);
      // Only the task can have cancelled it in this round, as the stopper runs in manual mode
      // alone.
      EXPECT_TRUE(token.is_cancelled());
      EXPECT_EQ(read_all(exe), image_);
    } else {
      EXPECT_FALSE(ended->code);
      EXPECT_EQ(file_digest(exe), before);
    }
  }
}

TEST_F(UpdateTask, OffInTheConfigurationEndsAtOnce) {
  base::log::Capture logs("info");
  AgentConfig config = agent_config_default_named("x");
  config.auto_update = false;
  base::Runtime rt;
  // Returning is part of the check, since the waits in deps() are an hour long. The path is the
  // build itself and not a copy, which is fine only because a switched-off task installs nothing.
  rt.block_on(auto_update_task(config, base::CancelToken(), true, deps(PEMVO_AGENT_EXE, std::make_shared<Ended>())));
  EXPECT_TRUE(logs.contains("自動更新：關閉（設定檔 auto_update = false）")) << logs.text();
}

}  // namespace
}  // namespace pemvo::agent
