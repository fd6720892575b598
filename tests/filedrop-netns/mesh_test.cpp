// The file drop between whole `pemvo-agent vpn up` programs in test-made
// namespaces (alpha behind a masquerading router, beta beside the mesh
// stand-in): the receiver reached with curl through alpha's SOCKS5 proxy,
// and `vpn file cp` / `vpn file get` run as programs, with a kill -9 in the
// middle of a send.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "control/records.h"
#include "node_harness.h"
#include "test_support/netns.h"

namespace pemvo::vpn_node {
namespace {

using namespace node_harness;
using Json = nlohmann::json;
using test_support::NatNamespaces;
namespace fs = std::filesystem;

// A command that could not be run is recorded as a test failure, and the caller goes on with a
// default output. A non-zero exit code is not judged here, because some tests expect one.
test_support::CommandOutput run_in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  auto r = test_support::run_command(cmd);
  EXPECT_TRUE(r.ok()) << r.error().report();
  return r.ok() ? *r : test_support::CommandOutput{};
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the old content completely; the receiver's partial file is set to an exact length this
// way.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same seed gives the same bytes in each run, and different seeds keep the files of a test
// apart. Eight bytes are copied per step and the last step takes what is left: for n = 10 that is
// 8, then 2.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

// The digest is the first 64 characters of the program's line. On failure the error text is
// returned instead, so it shows up in the failed comparison. Comparing digests also keeps a 48 MiB
// mismatch from being printed.
std::string sha256sum(const fs::path& p) {
  auto r = test_support::run_command({"sha256sum", p.string()});
  return r.ok() ? r->out.substr(0, 64) : r.error().report();
}

// The one partial file in `folder` (empty path when there is none or more).
fs::path only_partial(const fs::path& folder) {
  fs::path found;
  int n = 0;
  std::error_code ec;
  // The error_code forms keep this from throwing while it is polled: the folder may not exist yet,
  // and the receiver may rename entries during the walk.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(".partial")) {
      found = it->path();
      ++n;
    }
  }
  return n == 1 ? found : fs::path();
}

// A partial file can be renamed between finding it and asking its size; that counts as zero, and
// the polling goes on.
std::uintmax_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Every `resumed_from` value the receiver logged, in order.
std::vector<std::uint64_t> resumed_from(const std::string& log) {
  std::vector<std::uint64_t> out;
  // Coloured log output puts a reset sequence between the field's name and the "=", so the pattern
  // takes both the coloured and the plain form.
  static const std::regex field("resumed_from(?:\x1b\\[0m)?=([0-9]+)");
  for (std::sregex_iterator it(log.begin(), log.end(), field), end; it != end; ++it) {
    out.push_back(std::stoull((*it)[1].str()));
  }
  return out;
}

// Matches do not overlap, since the search goes on behind each one. `what` must not be empty, or
// the position would never move.
std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class FiledropMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !test_support::have_program("nft") || !test_support::have_program("curl"))
      GTEST_SKIP() << "needs root, nft and curl";
    nat_ = std::make_unique<NatNamespaces>(false);
    if (!nat_->ok()) GTEST_SKIP() << nat_->why();
    // Without a default route this namespace could not send to addresses beyond its own link, such
    // as those behind the router.
    ASSERT_EQ(run_in(nat_->server_ns(), {"ip", "route", "add", "default", "via", NatNamespaces::kRouterServerSide})
                  .exit_code,
              0);
    // The file-sharing capability is granted from the start, because a receiver without it answers
    // 403; the refusal table takes it away from beta for a while.
    mesh_ = start_mesh({"--host", NatNamespaces::kServerAddress, "--node-cap",
                        std::string(control::kFileSharingCapability)},
                       nat_->server_ns());
    ASSERT_TRUE(mesh_);
    port_ = mesh_->ready()["port"].get<int>();
  }

  std::string server() const {
    return std::string("http://") + NatNamespaces::kServerAddress + ":" + std::to_string(port_);
  }
  // Each node has a folder of its own. The default inbox lies beside the state file:
  // dir/beta/vpn-keys.json goes with dir/beta/filedrop.
  std::string key_of(const std::string& name) const { return (dir_.path() / name / "vpn-keys.json").string(); }
  fs::path inbox_of(const std::string& name) const { return dir_.path() / name / "filedrop"; }

  // `vpn up` as a program; Filedrop on with its default folder.
  std::unique_ptr<AgentProcess> up(const std::string& name, const std::string& ns, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"vpn", "up", "--server", server(), "--auth-key", "key", "--hostname", name,
                                  "--state", key_of(name)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<AgentProcess>(dir_.path(), args, ns);
    EXPECT_TRUE(p->started());
    return p;
  }
  // The state file selects the node that is asked, so it must be the one given to up(), and the
  // command runs in that node's namespace.
  std::string status(const std::string& name, const std::string& ns) {
    return run_in(ns, {PEMVO_AGENT_EXE, "vpn", "status", "--state", key_of(name), "--server", server()}).out;
  }
  // alpha in the host namespace and beta beside the stand-in, each with the
  // other in its map.
  void start_pair(std::vector<std::string> alpha_extra = {}, std::vector<std::string> beta_extra = {}) {
    beta_ = up("beta", nat_->server_ns(), std::move(beta_extra));
    alpha_ = up("alpha", nat_->host_ns(), std::move(alpha_extra));
    // This text ends the start message, so seeing it means the agent has come up far enough to be
    // asked for its status.
    for (auto* p : {alpha_.get(), beta_.get()}) {
      ASSERT_TRUE(eventually([&] { return p->output().find("Ctrl-C 結束）") != std::string::npos; }, 30s))
          << p->output();
    }
    // Both sides are asked, because one node can learn of the other before the reverse is true.
    // The count excludes the node itself, so a pair shows 1.
    ASSERT_TRUE(eventually([&] {
      return status("alpha", nat_->host_ns()).find("看得到的節點（1）") != std::string::npos &&
             status("beta", nat_->server_ns()).find("看得到的節點（1）") != std::string::npos;
    }, 30s)) << status("alpha", nat_->host_ns()) << status("beta", nat_->server_ns());
  }
  // The sender is alpha in its own namespace. The words are the source files followed by the
  // target, written "beta:".
  test_support::CommandOutput cp(std::vector<std::string> words) {
    std::vector<std::string> cmd{PEMVO_AGENT_EXE, "vpn", "file", "cp", "--state", key_of("alpha")};
    cmd.insert(cmd.end(), words.begin(), words.end());
    return run_in(nat_->host_ns(), cmd);
  }
  void set_node(const std::string& name, Json fields) {
    ASSERT_TRUE(mesh_->command({{"cmd", "set_node"}, {"name", name}, {"fields", std::move(fields)}}));
  }

  test_support::TempDir dir_;
  std::unique_ptr<NatNamespaces> nat_;
  std::unique_ptr<FixtureProcess> mesh_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> alpha_, beta_;
};

TEST_F(FiledropMesh, ReceiverAnswersCurlThroughTheMesh) {
  // alpha is only the way into the mesh here. Its own receiver is off, so its output must not have
  // a Filedrop line.
  start_pair({"--socks5", "127.0.0.1:1080", "--no-filedrop"});
  // beta's start line and its status name the folder and the PeerAPI port.
  EXPECT_NE(beta_->output().find("Filedrop：收檔中，存在 " + inbox_of("beta").string() +
                                 "（`pemvo-agent vpn file get <資料夾>` 取出；只收同一個使用者自己的裝置傳來的）\n"),
            std::string::npos)
      << beta_->output();
  EXPECT_EQ(alpha_->output().find("Filedrop："), std::string::npos) << alpha_->output();
  const std::string beta_status = status("beta", nat_->server_ns());
  std::smatch m;
  // The port in beta's status is the one that answers, so the URLs below are built from this
  // match.
  ASSERT_TRUE(std::regex_search(beta_status, m, std::regex("Filedrop：收檔中（PeerAPI 埠 ([0-9]+)，存在 ")))
      << beta_status;
  EXPECT_NE(beta_status.find("）· 沒有等著取出的檔案\n"), std::string::npos) << beta_status;
  const std::string base = "http://beta:" + m[1].str() + "/v0/put/";
  const fs::path inbox = inbox_of("beta");

  // curl through alpha's proxy: "<status> <body>".
  auto curl = [&](std::vector<std::string> extra, const std::string& url) {
    // `--socks5-hostname` leaves the name "beta" to the proxy, as the host's resolver does not
    // know it. `--path-as-is` stops curl from tidying the path before it is sent.
    std::vector<std::string> cmd{"curl", "-s", "--path-as-is", "--max-time", "20", "--socks5-hostname",
                                 "127.0.0.1:1080", "-w", " %{http_code}"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    cmd.push_back(url);
    auto r = run_in(nat_->host_ns(), cmd);
    // Move the status to the front: "<code> <body>".
    const auto space = r.out.rfind(' ');
    if (space == std::string::npos) return r.err;
    return r.out.substr(space + 1) + " " + r.out.substr(0, space);
  };
  const fs::path src = dir_.path() / "src.bin";
  // 100,000 bytes are one full block of 65,536 and a second one of 34,464, so the upload can be
  // split on either side of the block border.
  const std::string bytes = random_bytes(100'000, 1);
  write_file(src, bytes);

  EXPECT_EQ(curl({}, base), "200 []");
  EXPECT_EQ(curl({}, "http://beta:" + m[1].str() + "/other"), "404 這台的 PeerAPI 只有 Filedrop（/v0/put/）\n");

  // A resume with nothing received leaves an empty partial file and lists it.
  EXPECT_EQ(curl({"-T", src.string(), "-H", "Range: bytes=5-"}, base + "big.bin"),
            "400 續傳位置超過已收到的 0 bytes\n");
  // The listing gives the name as the sender knows it, not the name of the partial file on disk.
  EXPECT_EQ(curl({}, base), "200 [\"big.bin\"]");
  const fs::path partial = only_partial(inbox);
  ASSERT_FALSE(partial.empty());
  // Block checksums: 65,536 bytes give one line, 65,537 two.
  write_file(partial, bytes.substr(0, 65'536));
  std::string blocks = curl({}, base + "big.bin");
  EXPECT_EQ(count_of(blocks, "\"algo\":\"sha256\""), 1u) << blocks;
  EXPECT_NE(blocks.find("\"size\":65536}\n"), std::string::npos) << blocks;
  // Still a prefix of the same source, so that the next request can complete it. The byte past the
  // border forms a block of its own, with size 1.
  write_file(partial, bytes.substr(0, 65'537));
  blocks = curl({}, base + "big.bin");
  EXPECT_EQ(count_of(blocks, "\"algo\":\"sha256\""), 2u) << blocks;
  EXPECT_NE(blocks.find("\"size\":1}\n"), std::string::npos) << blocks;
  // The rest with Range completes the file.
  const fs::path rest = dir_.path() / "rest.bin";
  // These are the remaining 34,463 bytes. The Range start equals the partial file's length, so
  // nothing is missing or doubled at the seam.
  write_file(rest, bytes.substr(65'537));
  EXPECT_EQ(curl({"-T", rest.string(), "-H", "Range: bytes=65537-"}, base + "big.bin"), "200 {}\n");
  EXPECT_EQ(read_file(inbox / "big.bin"), bytes);
  // The log line may turn up after curl has its answer, so it is waited for.
  EXPECT_TRUE(eventually([&] { return !resumed_from(beta_->output()).empty(); })) << beta_->output();
  // Exactly one value: the refused request for offset 5 must not have been logged as a resume.
  EXPECT_EQ(resumed_from(beta_->output()), std::vector<std::uint64_t>{65'537});

  // Names and ranges as they arrive in the path and the header.
  const fs::path tiny = dir_.path() / "tiny.txt";
  write_file(tiny, "hi");
  // 246 letters and ".txt" make 250 bytes, which must survive as the final name although a partial
  // suffix would take it past the usual limit of 255.
  const std::string long_name = std::string(246, 'n') + ".txt";
  // `stored` is the name expected in the inbox, empty where the request is refused. Percent
  // escapes are decoded before the name is checked, so %2F counts as a slash and is refused, while
  // "+" stays a plus. In the header, "+0" is a valid start, but an end position, a capital B or a
  // missing number is not.
  const struct {
    std::string path, range, answer, stored;
  } cases[] = {
      {"a%20b.txt", "", "200 {}\n", "a b.txt"},
      {"a+b.txt", "", "200 {}\n", "a+b.txt"},
      {"%E5%A0%B1.txt", "", "200 {}\n", "報.txt"},
      {long_name, "", "200 {}\n", long_name},
      {"a%2Fb", "", "400 invalid filename\n", ""},
      {"%zz", "", "400 invalid filename\n", ""},
      {"x.partial", "", "400 invalid filename\n", ""},
      {"r1.txt", "Range: bytes=+0-", "200 {}\n", "r1.txt"},
      {"r2.txt", "Range: bytes=0-1", "400 invalid Range header\n", ""},
      {"r3.txt", "Range: Bytes=0-", "400 invalid Range header\n", ""},
      {"r4.txt", "Range: bytes=-", "400 invalid Range header\n", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> extra{"-T", tiny.string()};
    if (!c.range.empty()) extra.insert(extra.end(), {"-H", c.range});
    EXPECT_EQ(curl(extra, base + c.path), c.answer) << c.path << " " << c.range;
    if (!c.stored.empty()) {
      EXPECT_EQ(read_file(inbox / c.stored), "hi") << c.path;
    }
  }

  // The same name from the same sender while its upload runs: 409.
  const fs::path slow_out = dir_.path() / "slow.out";
  // At 8 KiB a second the 100,000 bytes take about twelve seconds, which leaves time for a second
  // request while this one is running.
  const pid_t slow = test_support::start_process(
      {"ip", "netns", "exec", nat_->host_ns(), "curl", "-s", "--socks5-hostname", "127.0.0.1:1080", "--limit-rate",
       "8k", "-T", src.string(), base + "slow.bin"},
      slow_out);
  ASSERT_GT(slow, 0);
  // Bytes in the partial file show that the first upload is under way; a request sent earlier
  // could get in before it and be accepted.
  EXPECT_TRUE(eventually([&] {
    const auto p = only_partial(inbox);
    return !p.empty() && size_or_zero(p) > 0;
  }, 20s));
  EXPECT_EQ(curl({"-T", tiny.string()}, base + "slow.bin"), "409 同一個檔案正在傳\n");
  ::kill(slow, SIGKILL);
  ::waitpid(slow, nullptr, 0);

  // Refusals by beta's map: without the capability, alpha tagged, alpha of
  // another user. Each new connection is judged by the map of its moment.
  const std::string cap(control::kFileSharingCapability);
  // `fields` brings about the refusal and `undo` restores the record. The first row changes the
  // receiver, the other two the caller.
  const struct {
    std::string node;
    Json fields, undo;
    std::string text;
  } refusals[] = {
      {"beta", {{"Capabilities", Json::array()}}, {{"Capabilities", {cap}}},
       "這台沒有開放 Filedrop（伺服器沒有給 file-sharing 能力）\n"},
      {"alpha", {{"Tags", {"tag:build"}}}, {{"Tags", Json::array()}},
       "帶標籤的裝置不能用 Filedrop：只能在同一個使用者自己的裝置之間傳\n"},
      {"alpha", {{"User", 2}}, {{"User", 1}}, "Filedrop 只能傳給同一個使用者自己的裝置\n"},
  };
  for (const auto& r : refusals) {
    set_node(r.node, r.fields);
    std::string got;
    // Old and new map overlap for a moment, so the request is repeated until the expected text
    // comes. `got` keeps the last answer for the failure message.
    EXPECT_TRUE(eventually([&] {
      got = curl({}, base);
      return got == "403 " + r.text;
    }, 20s)) << got;
    set_node(r.node, r.undo);
    // The next row must start from a working state, otherwise a refusal left over from this one
    // could be mistaken for its own.
    EXPECT_TRUE(eventually([&] { return curl({}, base).starts_with("200 "); }, 20s)) << r.text;
  }
}

TEST_F(FiledropMesh, CopyResumesAfterKillAndGetCollects) {
  start_pair();
  const fs::path inbox = inbox_of("beta");
  const fs::path src = dir_.path() / "src";
  fs::create_directories(src);

  // Several files; progress on the error output only.
  write_file(src / "one.txt", "first");
  // 300,000 bytes cover four full blocks and part of a fifth; divided by 1,024 they give the 293.0
  // KiB expected below. Together with the tiny and the empty file this covers the sizes around the
  // block logic.
  write_file(src / "二.txt", random_bytes(300'000, 2));
  write_file(src / "empty", "");
  auto sent = cp({(src / "one.txt").string(), (src / "二.txt").string(), (src / "empty").string(), "beta:"});
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  // The exact comparison proves two things: results come in the order of the arguments, and no
  // progress text leaks into the standard output.
  EXPECT_EQ(sent.out, "已傳給 beta：one.txt（5 B）\n已傳給 beta：二.txt（293.0 KiB）\n已傳給 beta：empty（0 B）\n");
  EXPECT_NE(sent.err.find("\r二.txt  100%  293.0 KiB / 293.0 KiB   "), std::string::npos) << sent.err;
  for (const char* name : {"one.txt", "二.txt", "empty"}) {
    EXPECT_EQ(read_file(inbox / name), read_file(src / name)) << name;
  }

  // A name the receiver never takes, refused after the node's go-ahead.
  write_file(src / "x.partial", "x");
  // The `.partial` ending marks unfinished uploads in the inbox, so no finished file may carry it.
  auto refused = cp({(src / "x.partial").string(), "beta:"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("x.partial 傳給 beta 失敗：檔名「x.partial」對方不收：不能有路徑與 :*?\"<>| 等字元"),
            std::string::npos)
      << refused.err;

  // kill -9 half-way, then the same command again: only the rest crosses.
  const std::string big = random_bytes(48u << 20, 3);
  // 48 MiB is large enough for the kill to land while most of the file is still to come.
  write_file(src / "big.bin", big);
  const std::string big_sum = sha256sum(src / "big.bin");
  auto broken_send = [&](const std::string& name) {
    // The same message can already be there from an earlier broken send, so the wait below asks
    // for more than this count, not just for its presence.
    const std::size_t breaks_before = count_of(beta_->output(), "Filedrop：傳到一半斷了");
    // `ip netns exec` replaces itself with the command, so the SIGKILL hits the sending agent and
    // not a wrapper around it.
    const pid_t pid = test_support::start_process({"ip", "netns", "exec", nat_->host_ns(), PEMVO_AGENT_EXE, "vpn",
                                                   "file", "cp", "--state", key_of("alpha"), (src / name).string(),
                                                   "beta:"});
    EXPECT_GT(pid, 0);
    // Waits for at least 2 MiB on disk, which is 32 full blocks, so there is something worth
    // resuming.
    EXPECT_TRUE(eventually([&] {
      const auto p = only_partial(inbox);
      return !p.empty() && size_or_zero(p) >= (2u << 20);
    }, 30s));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The receiver has given the upload up (and its claim) before the rerun.
    EXPECT_TRUE(eventually([&] { return count_of(beta_->output(), "Filedrop：傳到一半斷了") > breaks_before; }, 30s))
        << beta_->output();
    // Measured after the receiver gave up, when no late write can still change the length.
    return size_or_zero(only_partial(inbox));
  };
  const auto kept = broken_send("big.bin");
  // The length must lie strictly between nothing and everything, or the rerun would not be a
  // resume.
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, big.size());
  auto resumed = cp({(src / "big.bin").string(), "beta:"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_NE(resumed.out.find("已傳給 beta：big.bin（48.0 MiB，前 "), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find(" 對方已經有了，接著傳）\n"), std::string::npos) << resumed.out;
  EXPECT_EQ(sha256sum(inbox / "big.bin"), big_sum);
  const auto offsets = resumed_from(beta_->output());
  ASSERT_FALSE(offsets.empty());
  // The resume starts at the exact byte count, not at a block border. With 2,098,152 bytes kept,
  // 32 full blocks and a last one of 1,000 bytes all match. back() takes the newest logged offset.
  EXPECT_EQ(offsets.back(), kept);

  // A broken send, then a source shorter than what arrived and changed at
  // its end: it resumes before the change, and what arrives is exact.
  fs::rename(src / "big.bin", src / "changed.bin");
  const auto partial_len = broken_send("changed.bin");
  // Leaves several matching blocks even after 100,000 bytes are taken off below.
  ASSERT_GT(partial_len, 1u << 20);
  // With a partial of exactly 2,097,152 bytes the new source has 1,997,152: thirty full blocks up
  // to 1,966,080, then 31,072 bytes. The receiver's next block runs past the source's end and
  // cannot match, so sending resumes at 1,966,080, before the changed last byte.
  std::string shorter = big.substr(0, partial_len - 100'000);
  // XOR with a non-zero value always gives a different byte.
  shorter.back() ^= 0x5a;
  write_file(src / "changed.bin", shorter);
  auto changed = cp({(src / "changed.bin").string(), "beta:"});
  EXPECT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_NE(changed.out.find("對方已經有了，接著傳）"), std::string::npos) << changed.out;
  // Also shows that the surplus the receiver held beyond the new end is gone.
  EXPECT_EQ(sha256sum(inbox / "changed.bin"), sha256sum(src / "changed.bin"));

  // beta collects: the finished files move out, in name-byte order.
  EXPECT_NE(status("beta", nat_->server_ns()).find("5 個檔案等著取出"), std::string::npos)
      << status("beta", nat_->server_ns());
  const fs::path collected = dir_.path() / "collected";
  auto got = run_in(nat_->server_ns(),
                    {PEMVO_AGENT_EXE, "vpn", "file", "get", collected.string(), "--state", key_of("beta")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  // The size depends on the moment of the kill, so the expected text is computed in the command's
  // format.
  const std::string changed_size = fmt::format("{:.1f} MiB", static_cast<double>(shorter.size()) / (1 << 20));
  // "二" starts with a byte above all ASCII letters in UTF-8, so it comes last.
  EXPECT_EQ(got.out, (collected / "big.bin").string() + "（48.0 MiB）\n" + (collected / "changed.bin").string() + "（" +
                         changed_size + "）\n" + (collected / "empty").string() + "（0 B）\n" +
                         (collected / "one.txt").string() + "（5 B）\n" + (collected / "二.txt").string() +
                         "（293.0 KiB）\n");
  EXPECT_EQ(sha256sum(collected / "big.bin"), big_sum);
  EXPECT_EQ(read_file(collected / "one.txt"), "first");
  // Nothing is left behind, neither a collected file nor a partial one.
  EXPECT_TRUE(fs::is_empty(inbox));

  // An interrupt is the normal way to end `vpn up`, so both programs must exit with 0.
  alpha_->interrupt();
  beta_->interrupt();
  EXPECT_EQ(alpha_->wait(10s), 0) << alpha_->output();
  EXPECT_EQ(beta_->wait(10s), 0) << beta_->output();
}

TEST_F(FiledropMesh, TwoSendersOfOneNameKeepBothOrOneCopy) {
  // start_pair() is not used, as it waits for exactly one visible node and here each node sees
  // two.
  beta_ = up("beta", nat_->server_ns());
  alpha_ = up("alpha", nat_->host_ns());
  auto gamma = up("gamma", nat_->server_ns());
  const auto sees_both = [&](const std::string& name, const std::string& ns) {
    return status(name, ns).find("看得到的節點（2）") != std::string::npos;
  };
  ASSERT_TRUE(eventually([&] {
    return sees_both("alpha", nat_->host_ns()) && sees_both("beta", nat_->server_ns()) &&
           sees_both("gamma", nat_->server_ns());
  }, 30s)) << status("beta", nat_->server_ns());
  const fs::path from_alpha = dir_.path() / "alpha-src", from_gamma = dir_.path() / "gamma-src";
  fs::create_directories(from_alpha);
  fs::create_directories(from_gamma);
  // Both send a.txt at once.
  const auto both_send = [&](const std::string& a_bytes, const std::string& g_bytes) {
    write_file(from_alpha / "a.txt", a_bytes);
    write_file(from_gamma / "a.txt", g_bytes);
    // Only the thread writes this, and it is read after join(), so no lock is needed.
    test_support::CommandOutput by_gamma;
    std::thread other([&] {
      by_gamma = run_in(nat_->server_ns(), {PEMVO_AGENT_EXE, "vpn", "file", "cp", "--state", key_of("gamma"),
                                            (from_gamma / "a.txt").string(), "beta:"});
    });
    auto by_alpha = cp({(from_alpha / "a.txt").string(), "beta:"});
    other.join();
    EXPECT_EQ(by_alpha.exit_code, 0) << by_alpha.err;
    EXPECT_EQ(by_gamma.exit_code, 0) << by_gamma.err;
  };
  const fs::path inbox = inbox_of("beta");
  // Files of 3 MiB give the two transfers time to overlap. The seeds differ, so neither can pass
  // for a copy of the other.
  both_send(random_bytes(3u << 20, 5), random_bytes(3u << 20, 6));
  // Which sender finishes first is open, so the contents are compared as sets. Losing one file or
  // storing one twice would change the set.
  const std::set<std::string> two{read_file(inbox / "a.txt"), read_file(inbox / "a (1).txt")};
  EXPECT_EQ(two, (std::set<std::string>{read_file(from_alpha / "a.txt"), read_file(from_gamma / "a.txt")}));

  // Clears both names, so that an "a (1).txt" found later can only come from the second round.
  fs::remove(inbox / "a.txt");
  fs::remove(inbox / "a (1).txt");
  const std::string same = random_bytes(3u << 20, 7);
  // Equal bytes under one name must end as a single file, while both senders still exit with 0.
  both_send(same, same);
  EXPECT_EQ(read_file(inbox / "a.txt"), same);
  EXPECT_FALSE(fs::exists(inbox / "a (1).txt"));
  // Two rounds of two uploads make four log entries with this field, and at least one must say
  // true.
  EXPECT_TRUE(eventually([&] { return count_of(beta_->output(), "duplicate") >= 4; })) << beta_->output();
  EXPECT_NE(beta_->output().find("duplicate\x1b[0m=true"), std::string::npos) << beta_->output();
}

TEST_F(FiledropMesh, NodesWithAdaptersStillCarryFilesThroughTheirStacks) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  // The tests above run without `--tun`. Here both nodes have a kernel adapter, and the receiver
  // must still start and take a file from the peer.
  start_pair({"--tun", "--tun-name", "pmfd0"}, {"--tun", "--tun-name", "pmfd1"});
  EXPECT_NE(beta_->output().find("Filedrop：收檔中，存在 "), std::string::npos) << beta_->output();
  const fs::path file = dir_.path() / "via-adapter.txt";
  write_file(file, random_bytes(200'000, 4));
  auto sent = cp({file.string(), "beta:"});
  EXPECT_EQ(sent.exit_code, 0) << sent.out << sent.err;
  EXPECT_EQ(read_file(inbox_of("beta") / "via-adapter.txt"), read_file(file));
}

}  // namespace
}  // namespace pemvo::vpn_node
