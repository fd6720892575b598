// The host under load: password guessing from many connections at once (one
// process-wide gate for the checks, a bounded number of connections not
// logged in, memory that stays flat, a right password that still gets in),
// sessions busy with long device work beside a new login and the
// registration, and a thousand sessions in a row that leave nothing behind.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/encoding.h"
#include "rd_host/identity.h"
#include "rd_host/session_devices.h"
#include "session_fixture.h"
#include "test_support/sanitizers.h"
#include "test_support/x_server.h"

namespace pemvo::rd_host {
namespace {

using namespace session_testing;
using namespace std::chrono_literals;
using test_support::FixtureProcess;
using Json = FixtureProcess::Json;

size_t entries_in(const char* folder) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}
// The address sanitizer keeps freed memory out of use for a while, so a
// program built with it grows however flat its own use is.
using test_support::kAddressSanitizer;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HostLoad, TwoHundredGuessersMeetOneGateAndTheRightPasswordGetsIn) {
  SessionFixture f;
  ASSERT_TRUE(f.host);
  // The host listens once for each controller the ID server announces.
  std::string addresses;
  for (int i = 0; i < 200; ++i) {
    auto at = f.lan_address();
    ASSERT_TRUE(at) << i;
    addresses += (i ? "," : "") + *at;
  }
  const long rss_before = rss_kib();
  std::atomic<long> rss_peak{rss_before};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      rss_peak = std::max(rss_peak.load(), rss_kib());
      std::this_thread::sleep_for(50ms);
    }
  });

  auto guessers = FixtureProcess::start_rd("guessers.py", {"--connect", addresses});
  ASSERT_TRUE(guessers.ok()) << guessers.error().report();
  // The places fill at once; the right password comes while the guessers'
  // checks still queue at the gate. A person retries while refused.
  std::unique_ptr<FixtureProcess> user;
  const auto first_try = std::chrono::steady_clock::now();
  while (!user && std::chrono::steady_clock::now() - first_try < 60s) {
    auto c = f.connect("lan");
    ASSERT_TRUE(c);
    auto ev = c->wait([](const Json& e) { return e.value("ev", "") == "signed_id" || e.value("ev", "") == "error"; },
                      10s);
    if (ev && (*ev)["ev"] == "signed_id") user = std::move(c);
  }
  ASSERT_TRUE(user) << "no place for the right password within 60 s";
  ASSERT_TRUE(user->wait(is_msg("hash"), 10s));
  const auto asked = std::chrono::steady_clock::now();
  login(*user, f.identity().password);
  auto answer = user->wait(is_msg("login_response"), 30s);
  ASSERT_TRUE(answer) << "no answer inside the 30 s login deadline";
  EXPECT_FALSE((*answer)["body"]["login_response"].contains("error")) << answer->dump();
  const auto login_took = std::chrono::steady_clock::now() - asked;

  auto done = (*guessers)->wait_for("done", 120s);
  sampling = false;
  sampler.join();
  ASSERT_TRUE(done);
  const auto& checked = (*done)["checked"];
  const int refused = (*done)["refused"].get<int>();
  EXPECT_EQ(checked.size() + refused + (*done)["other"].get<size_t>(), 200u) << done->dump();
  EXPECT_GT(refused, 0) << "the cap on connections not logged in refused none";
  // After the first few free checks, at most one check per gate spacing
  // (the right password resets the count once, adding a few free ones).
  ASSERT_GT(checked.size(), 8u) << done->dump();
  const double first = checked[LoginGuard::kFreeFailures].get<double>();
  const double last = checked[checked.size() - 1].get<double>();
  const double per_second = (checked.size() - 1 - LoginGuard::kFreeFailures) / std::max(last - first, 1e-3);
  const double gate_rate = 1000.0 / LoginGuard::kMaxDelay.count();
  EXPECT_LE(per_second, gate_rate * 1.25 + 1.0) << "checks " << checked.size() << " over " << last - first << " s";
  const long grew_kib = rss_peak.load() - rss_before;
  EXPECT_LT(grew_kib, 64 * 1024);
  std::cout << "guessers: " << checked.size() << " checked, " << refused << " refused; " << per_second
            << " checks/s (gate " << gate_rate << "/s); right password answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(login_took).count() << " ms; host RSS "
            << rss_before << " KiB before, peak " << rss_peak.load() << " KiB\n";
  user->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*user));
}


// One session sends a folder of 50,000 files, another types 1 MiB of text
// on the real display; meanwhile a third controller logs in and the ID
// server hears the registration on time, and the typist's hang-up ends its
// session without waiting for the rest of the text.
TEST(HostLoad, BusySessionsHoldUpNeitherANewLoginNorTheRegistration) {
  auto x = test_support::XServer::start_xvfb();
  ASSERT_TRUE(x) << x.error().report();
  const std::string display = (*x)->display();
  test_support::TempDir dir;
  const auto many = dir.path() / "many";
  std::filesystem::create_directories(many);
  for (int i = 0; i < 50000; ++i) std::ofstream(many / ("f" + std::to_string(i))) << i;
  // The host's own registration period and silence limit, not the
  // fixture's quicker ones.
  const HostTiming real;
  const auto period = real.register_period;
  SessionFixture f(
      [&](SessionOptions& o) {
        o.devices = local_session_devices(display, "unix:" + (dir.path() / "no-sound").string());
      },
      [&](HostTiming& t) {
        t.register_period = real.register_period;
        t.silence_limit = real.silence_limit;
      });
  ASSERT_TRUE(f.host);
  auto sender = logged_in(f, "lan");
  ASSERT_TRUE(sender);
  auto typist = logged_in(f, "relay");
  ASSERT_TRUE(typist);

  sender->send({{"cmd", "send"}, {"message", {{"file_action", {{"send", {{"id", 1}, {"path", many.string()}}}}}}}});
  typist->send({{"cmd", "send"}, {"message", {{"key_event", {{"press", true}, {"seq", std::string(1 << 20, 'a')}}}}}});
  auto registered = [](const Json& e) { return e.value("kind", "") == "RegisterPeer"; };
  ASSERT_TRUE(f.id_server->wait(registered, period + 2s));
  auto last = std::chrono::steady_clock::now();
  auto third = logged_in(f, "lan");
  EXPECT_TRUE(third) << "a new controller could not log in beside the busy sessions";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(f.id_server->wait(registered, period + 2s)) << "registration " << i << " late";
    const auto now = std::chrono::steady_clock::now();
    EXPECT_LT(now - last, period + 1500ms) << i;
    last = now;
  }
  // The folder's listing came through (the scripted controller turns its
  // 50,000 entries into text slowly on a loaded machine).
  EXPECT_TRUE(sender->wait(
      [](const Json& e) {
        return is_msg("file_response")(e) && e["body"]["file_response"].contains("dir") &&
               e["body"]["file_response"]["dir"]["entries"].size() == 50000;
      },
      120s));
  // The typist hangs up long before 1 MiB is typed: the session ends now.
  typist->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*typist));
  EXPECT_TRUE(wait_log(f.cap, "RD 連線結束", 10s)) << f.cap.text();
  for (auto* c : {sender.get(), third.get()}) {
    if (!c) continue;
    c->send({{"cmd", "close"}});
    EXPECT_TRUE(ended(*c));
  }
}

// `pemvo-agent rd up` registering with the ID-server stand-in, killed when
// dropped unless it has been reaped.
struct RdUp {
  pid_t pid = -1;
  std::string state;
  std::string key = std::string(43, 'A') + "=";  // the ID server's public key, as the program checks it
  ~RdUp() {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }
};
void start_rd_up(RdUp& rd, FixtureProcess& id_server, const test_support::TempDir& dir) {
  rd.state = (dir / "rd-identity.json").string();
  const std::string server = "127.0.0.1:" + std::to_string(id_server.ready()["port"].get<int>());
  rd.pid = test_support::start_process(
      {PEMVO_AGENT_EXE, "rd", "up", "--server", server, "--key", rd.key, "--state", rd.state}, dir / "rd-up.log");
  ASSERT_GT(rd.pid, 0);
  ASSERT_TRUE(id_server.wait([](const Json& e) { return e.value("kind", "") == "RegisterPeer"; }, 20s))
      << read_text(dir / "rd-up.log");
}

std::string six_digits(uint32_t code) { return fmt::format("{:06d}", code); }

// Controllers that know the password guess the second factor on 32
// connections at once against the real program, reconnecting as fast as the
// host lets them: every code check passes the gate of the password checks,
// so the whole process checks at most two wrong codes a second, and a right
// code sent meanwhile is still answered inside the 30 s login deadline.
TEST(HostLoad, SecondFactorGuessersMeetThePasswordGate) {
  constexpr int kSeconds = 30;
  auto id_server = FixtureProcess::start_rd("id_server.py");
  ASSERT_TRUE(id_server.ok()) << id_server.error().report();
  test_support::TempDir dir;
  RdUp rd;
  start_rd_up(rd, **id_server, dir);
  auto identity = load_identity(rd.state);
  ASSERT_TRUE(identity.ok()) << identity.error().report();
  // Sessions read the file afresh: the second factor is on from now.
  identity->totp = base::base32_encode(random_bytes(20));
  ASSERT_TRUE(save_identity(*identity, rd.state).ok());

  auto guessers = FixtureProcess::start_rd(
      "code_guessers.py", {"--password", identity->password, "--secret", identity->totp, "--threads", "32",
                           "--seconds", std::to_string(kSeconds)});
  ASSERT_TRUE(guessers.ok()) << guessers.error().report();
  // The test hands out the addresses the host listens on, one per
  // connection; while the user waits for a place it holds them back (a
  // person retries while refused, the guessers do not yield).
  std::mutex id_mu;  // one order to the ID server at a time
  auto lan_address = [&] {
    std::lock_guard lk(id_mu);
    return session_testing::lan_address(**id_server);
  };
  std::atomic<bool> hold{false};
  std::atomic<bool> feeding{true};
  std::atomic<int> handed{0};
  std::thread feeder([&] {
    while (feeding) {
      if (hold) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      if (!(*guessers)->wait_for("want", 200ms)) continue;
      if (auto at = lan_address()) {
        (*guessers)->send({{"cmd", "addr"}, {"addr", *at}});
        ++handed;
      }
    }
  });
  struct Joiner {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Joiner() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } joiner{feeding, feeder};

  // The user comes once every guesser has connected.
  for (const auto limit = std::chrono::steady_clock::now() + 20s;
       handed < 32 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(handed, 32);
  hold = true;
  std::unique_ptr<FixtureProcess> user;
  for (const auto first_try = std::chrono::steady_clock::now();
       !user && std::chrono::steady_clock::now() - first_try < 60s;) {
    auto at = lan_address();
    ASSERT_TRUE(at);
    auto c = FixtureProcess::start_rd("controller.py", {"--identity", rd.state, "--connect", *at});
    ASSERT_TRUE(c.ok()) << c.error().report();
    auto ev = (*c)->wait([](const Json& e) { return e.value("ev", "") == "signed_id" || e.value("ev", "") == "error"; },
                         10s);
    if (ev && (*ev)["ev"] == "signed_id") user = std::move(*c);
  }
  hold = false;
  ASSERT_TRUE(user) << "no place for the user within 60 s";
  ASSERT_TRUE(user->wait(is_msg("hash"), 10s));
  login(*user, identity->password);
  auto asked = user->wait(is_msg("login_response"), 30s);
  ASSERT_TRUE(asked) << "the right password was not answered inside the 30 s login deadline";
  ASSERT_EQ((*asked)["body"]["login_response"].value("error", ""), "2FA Required") << asked->dump();
  const auto secret = *decode_totp_secret(identity->totp);
  const auto sent = std::chrono::steady_clock::now();
  const auto step = static_cast<uint64_t>(std::time(nullptr) / 30);
  user->send({{"cmd", "auth_2fa"}, {"code", six_digits(totp_code(secret, step))}});
  auto answer = user->wait(is_msg("login_response"), 30s);
  ASSERT_TRUE(answer) << "the right code was not answered inside 30 s";
  EXPECT_FALSE((*answer)["body"]["login_response"].contains("error")) << answer->dump();
  const auto code_took = std::chrono::steady_clock::now() - sent;

  auto done = (*guessers)->wait_for("done", std::chrono::seconds(kSeconds + 30));
  ASSERT_TRUE(done);
  const auto& codes = (*done)["codes"];
  // Every check, password or code, takes a place at the gate: beyond the
  // few free ones at the start and after the user's login, at most one
  // per kMaxDelay.
  const double gate_rate = 1000.0 / LoginGuard::kMaxDelay.count();
  EXPECT_LE(codes.size(), static_cast<size_t>(gate_rate * kSeconds) + 2 * LoginGuard::kFreeFailures)
      << (*done)["passwords"] << " right passwords";
  EXPECT_GT(codes.size(), 0u);
  std::cout << "second-factor guessers: " << codes.size() << " wrong codes checked in " << kSeconds << " s ("
            << (*done)["passwords"].get<int>() << " passwords, " << (*done)["refused"].get<int>()
            << " refused); the right code answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(code_took).count() << " ms\n";
  user->send({{"cmd", "close"}});
  EXPECT_TRUE(ended(*user));
}

// What the process `pid` holds.
struct Holdings {
  size_t descriptors = 0;
  size_t threads = 0;
  long rss_kib = -1;
};
Holdings holdings_of(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Holdings h;
  h.descriptors = entries_in((proc + "/fd").c_str());
  h.threads = entries_in((proc + "/task").c_str());
  std::ifstream in(proc + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) h.rss_kib = std::stol(line.substr(6));
  }
  return h;
}

// A thousand sessions one after another through the relay, each logged in
// and hung up, against the real program: afterwards the host holds no more
// descriptors or threads than after the warm-up, its memory has stayed
// flat, and Ctrl-C still ends it cleanly.
TEST(HostLoad, ThousandSequentialSessionsLeaveNothingBehind) {
  constexpr int kSessions = 1000;
  constexpr int kWarmUp = 100;
  auto id_server = FixtureProcess::start_rd("id_server.py");
  ASSERT_TRUE(id_server.ok()) << id_server.error().report();
  test_support::TempDir dir;
  RdUp rd;
  start_rd_up(rd, **id_server, dir);
  const pid_t host = rd.pid;
  const std::string& state = rd.state;
  const std::string& key = rd.key;
  auto identity = load_identity(state);
  ASSERT_TRUE(identity.ok()) << identity.error().report();

  std::unique_ptr<FixtureProcess> relay, controller;
  Holdings warm{};
  long rss_peak = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kSessions; ++i) {
    const std::string uuid = "serial-" + std::to_string(i);
    auto at = request_relay(**id_server, relay, uuid);
    ASSERT_TRUE(at) << "session " << i;
    if (!controller) {
      auto c = FixtureProcess::start_rd(
          "controller.py", {"--serial", "--identity", state, "--connect", *at, "--licence-key", key});
      ASSERT_TRUE(c.ok()) << c.error().report();
      controller = std::move(*c);
    }
    controller->send({{"cmd", "session"}, {"uuid", uuid}, {"password", identity->password}});
    auto done = controller->wait_for("session_done", 30s);
    ASSERT_TRUE(done) << "session " << i;
    ASSERT_TRUE((*done)["ok"].get<bool>()) << "session " << i << ": " << done->dump();
    const Holdings now = holdings_of(host);
    if (i + 1 == kWarmUp) warm = now;
    if (i + 1 > kWarmUp) rss_peak = std::max(rss_peak, now.rss_kib);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The last session may still be letting go of what it held.
  Holdings end = holdings_of(host);
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       (end.descriptors > warm.descriptors || end.threads > warm.threads) && std::chrono::steady_clock::now() < limit;
       end = holdings_of(host)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(end.descriptors, warm.descriptors);
  EXPECT_LE(end.threads, warm.threads);
  if (!kAddressSanitizer) {
    EXPECT_LE(rss_peak, warm.rss_kib + warm.rss_kib / 10);
  }
  std::cout << "sequential sessions: " << kSessions << " in " << seconds << " s; after the warm-up "
            << warm.descriptors << " descriptors, " << warm.threads << " threads, RSS " << warm.rss_kib
            << " KiB; at the end " << end.descriptors << " descriptors, " << end.threads << " threads; RSS peak "
            << rss_peak << " KiB (" << 100.0 * static_cast<double>(rss_peak - warm.rss_kib) / warm.rss_kib
            << " % over the warm-up)\n";

  ASSERT_EQ(::kill(host, SIGINT), 0);
  int status = 0;
  pid_t ended = 0;
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       (ended = ::waitpid(host, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ended, host) << "rd up did not end within 10 s of Ctrl-C";
  rd.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace pemvo::rd_host
