// Two namespaces joined by one veth pair, the mesh stand-in in the first and
// one `pemvo-agent vpn up` in each (alpha in A, beta in B), ready once a
// `vpn ping` from alpha goes over the direct path. Needs root, ip and the
// agent (PEMVO_AGENT_EXE); ok() says whether it came up. Everything goes
// with the object.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/fixture_process.h"
#include "test_support/process.h"

namespace pemvo::bench {

class VethMesh {
 public:
  static constexpr const char* kAddrA = "10.203.0.1";
  static constexpr const char* kAddrB = "10.203.0.2";

  // `mesh_extra` goes to the stand-in, `alpha_extra` and `beta_extra` to
  // each node's `vpn up`; `tag` keeps the namespace names apart.
  VethMesh(const std::string& tag, std::vector<std::string> mesh_extra, std::vector<std::string> alpha_extra,
           std::vector<std::string> beta_extra)
      : ns_a_(tag + "-a-" + std::to_string(getpid())), ns_b_(tag + "-b-" + std::to_string(getpid())) {
    using namespace std::chrono_literals;
    if (geteuid() != 0 || !test_support::have_program("ip")) return;
    // Order matters: both namespaces exist before the pair is created straight into them, and a
    // link is up before a default route goes through it. Because va and vb live inside their own
    // namespaces, these fixed names do not clash with the host's links. The shared /24 lets the
    // two ends reach each other without a gateway.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", ns_a_},
        {"ip", "netns", "add", ns_b_},
        {"ip", "link", "add", "va", "netns", ns_a_, "type", "veth", "peer", "name", "vb", "netns", ns_b_},
        in(ns_a_, {"ip", "addr", "add", std::string(kAddrA) + "/24", "dev", "va"}),
        in(ns_b_, {"ip", "addr", "add", std::string(kAddrB) + "/24", "dev", "vb"}),
        in(ns_a_, {"ip", "link", "set", "va", "up"}),
        in(ns_b_, {"ip", "link", "set", "vb", "up"}),
        in(ns_a_, {"ip", "link", "set", "lo", "up"}),
        in(ns_b_, {"ip", "link", "set", "lo", "up"}),
        in(ns_a_, {"ip", "route", "add", "default", "dev", "va"}),
        in(ns_b_, {"ip", "route", "add", "default", "dev", "vb"}),
    };
    for (const auto& s : steps) {
      auto r = test_support::run_command(s);
      if (!r.ok() || r->exit_code != 0) return;
    }
    // The stand-in's starter looks nothing up on PATH.
    std::vector<std::string> mesh = {"/usr/sbin/ip", "netns", "exec", ns_a_, "/usr/bin/python3",
                                     PEMVO_SOURCE_DIR "/tests/fixtures/mesh/mesh_server.py", "--host", kAddrA};
    mesh.insert(mesh.end(), mesh_extra.begin(), mesh_extra.end());
    auto m = test_support::FixtureProcess::start(mesh);
    if (!m.ok()) return;
    mesh_ = std::move(*m);
    // start_node reads server_, so it is set before either node starts.
    server_ = std::string("http://") + kAddrA + ":" + std::to_string(mesh_->ready()["port"].get<int>());
    alpha_ = start_node("alpha", ns_a_, std::move(alpha_extra));
    beta_ = start_node("beta", ns_b_, std::move(beta_extra));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The nodes are started without waiting for them, so early pings may fail and are retried. The
    // deadline is checked only between attempts, so the last ping can end after it.
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = test_support::run_command(
          in(ns_a_, {PEMVO_AGENT_EXE, "vpn", "ping", "beta", "-c", "1", "--state", key("alpha")}));
      // The exit code is not consulted: the mesh counts as up only when this exact text is in the
      // ping's output.
      if (r.ok() && r->out.find("直連") != std::string::npos) {
        ok_ = true;
        return;
      }
      std::this_thread::sleep_for(500ms);
    }
  }
  ~VethMesh() {
    for (pid_t p : {alpha_, beta_}) {
      // A pid of -1 given to kill would signal every process the caller may signal, so nodes that
      // were not started are skipped.
      if (p <= 0) continue;
      ::kill(p, SIGINT);
      int status = 0;
      ::waitpid(p, &status, 0);
    }
    mesh_.reset();
    (void)test_support::run_command({"ip", "netns", "del", ns_a_});
    (void)test_support::run_command({"ip", "netns", "del", ns_b_});
  }
  VethMesh(const VethMesh&) = delete;
  VethMesh& operator=(const VethMesh&) = delete;

  bool ok() const { return ok_; }
  const std::string& ns_a() const { return ns_a_; }
  const std::string& ns_b() const { return ns_b_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // A node's `vpn up` and a later `vpn ping` on its behalf must be given this same path.
  std::string key(const std::string& node) const { return (dir_.path() / node / "vpn-keys.json").string(); }
  pid_t alpha_pid() const { return alpha_; }
  pid_t beta_pid() const { return beta_; }

  // For example, in("x-a-7", {"ip", "addr"}) gives `ip netns exec x-a-7 ip addr`.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> cmd) {
    cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
    return cmd;
  }

 private:
  pid_t start_node(const std::string& name, const std::string& ns, std::vector<std::string> extra) {
    std::vector<std::string> cmd{PEMVO_AGENT_EXE, "vpn", "up", "--server", server_, "--hostname", name,
                                 "--state", key(name), "--auth-key", "k"};
    cmd.insert(cmd.end(), extra.begin(), extra.end());
    return test_support::start_process(in(ns, cmd));
  }

  std::string ns_a_, ns_b_;
  test_support::TempDir dir_;
  std::unique_ptr<test_support::FixtureProcess> mesh_;
  std::string server_;
  pid_t alpha_ = -1, beta_ = -1;
  bool ok_ = false;
};

}  // namespace pemvo::bench
