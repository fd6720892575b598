// Two `vpn up` programs in two namespaces joined by one veth pair, with the
// mesh stand-in beside the first, for the node's benchmarks. Needs root and
// ip; `ok` is false when the pair could not be set up or never reached the
// direct path. The includer defines PEMVO_AGENT_EXE and PEMVO_SOURCE_DIR.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::bench {

namespace ts = pemvo::test_support;

inline bool run_ok(const std::vector<std::string>& argv) {
  auto r = ts::run_command(argv);
  return r.ok() && r->exit_code == 0;
}

inline std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  return cmd;
}

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct NodePair {
  static constexpr const char* kAddrA = "10.203.0.1";  // alpha and the stand-in
  static constexpr const char* kAddrB = "10.203.0.2";  // beta

  const std::string tag = std::to_string(getpid());
  const std::string ns_a = "vpnb-a-" + tag, ns_b = "vpnb-b-" + tag;
  bool ok = false;
  ts::TempDir dir;
  std::string server, key_a, key_b;
  std::unique_ptr<ts::FixtureProcess> mesh;
  pid_t alpha = -1, beta = -1;

  // `node_args` go to both `vpn up` commands; `launcher` (e.g. taskset and
  // its CPU list) runs each of them; `mesh_args` go to the stand-in. The
  // nodes receive files only with `filedrop`.
  explicit NodePair(std::vector<std::string> node_args = {}, std::vector<std::string> launcher = {},
                    std::vector<std::string> mesh_args = {}, bool filedrop = false)
      : launcher_(std::move(launcher)), filedrop_(filedrop) {
    using namespace std::chrono_literals;
    if (geteuid() != 0 || !ts::have_program("ip")) return;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_a},
        {"ip", "netns", "add", ns_b},
        {"ip", "link", "add", "va", "netns", ns_a, "type", "veth", "peer", "name", "vb", "netns", ns_b},
        in_ns(ns_a, {"ip", "addr", "add", std::string(kAddrA) + "/24", "dev", "va"}),
        in_ns(ns_b, {"ip", "addr", "add", std::string(kAddrB) + "/24", "dev", "vb"}),
        in_ns(ns_a, {"ip", "link", "set", "va", "up"}),
        in_ns(ns_b, {"ip", "link", "set", "vb", "up"}),
        in_ns(ns_a, {"ip", "link", "set", "lo", "up"}),
        in_ns(ns_b, {"ip", "link", "set", "lo", "up"}),
        in_ns(ns_a, {"ip", "route", "add", "default", "dev", "va"}),
        in_ns(ns_b, {"ip", "route", "add", "default", "dev", "vb"}),
    };
    for (const auto& s : steps)
      if (!run_ok(s)) return;
    std::vector<std::string> mesh_argv = {"/usr/sbin/ip", "netns", "exec", ns_a, "/usr/bin/python3",
                                          PEMVO_SOURCE_DIR "/tests/fixtures/mesh/mesh_server.py", "--host", kAddrA};
    mesh_argv.insert(mesh_argv.end(), mesh_args.begin(), mesh_args.end());
    auto m = ts::FixtureProcess::start(mesh_argv);
    if (!m.ok()) return;
    mesh = std::move(*m);
    server = std::string("http://") + kAddrA + ":" + std::to_string(mesh->ready()["port"].get<int>());
    key_a = (dir.path() / "alpha" / "vpn-keys.json").string();
    key_b = (dir.path() / "beta" / "vpn-keys.json").string();
    alpha = start_node(ns_a, "alpha", key_a, node_args);
    beta = start_node(ns_b, "beta", key_b, node_args);
    // Until a ping goes over the direct path.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = ts::run_command(in_ns(ns_a, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", "1", "--state", key_a}));
      if (r.ok() && r->out.find("直連") != std::string::npos) {
        ok = true;
        return;
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  ~NodePair() {
    for (pid_t p : {alpha, beta}) {
      if (p <= 0) continue;
      ::kill(p, SIGINT);
      int status = 0;
      ::waitpid(p, &status, 0);
    }
    mesh.reset();
    (void)ts::run_command({"ip", "netns", "del", ns_a});
    (void)ts::run_command({"ip", "netns", "del", ns_b});
  }
  NodePair(const NodePair&) = delete;
  NodePair& operator=(const NodePair&) = delete;

  // What a node printed so far (standard output and error).
  std::string output(const std::string& name) const { return file_text((dir.path() / (name + ".out")).string()); }

 private:
  std::vector<std::string> launcher_;
  bool filedrop_ = false;

  // `ip netns exec` (and taskset) run the program in their own place, so
  // the pid is the agent's.
  pid_t start_node(const std::string& ns, const std::string& name, const std::string& key,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {PEMVO_AGENT_EXE, "vpn",         "up",    "--server", server, "--hostname",
                                     name,            "--state",     key,     "--auth-key", "k"};
    if (!filedrop_) argv.push_back("--no-filedrop");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), launcher_.begin(), launcher_.end());
    return ts::start_process(in_ns(ns, argv), dir.path() / (name + ".out"));
  }
};

}  // namespace pemvo::bench
