/*
 * Builds a small network out of three namespaces, a host, a NAT router and a server, by running
 * the ip, sysctl and nft tools. The constructor creates the namespaces first and then runs a list
 * of steps in order, stopping at the first failure with the reason in why_. Traffic from the host
 * goes through the router, which rewrites its source address.
 */
#include "test_support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "test_support/process.h"

namespace pemvo::test_support {

namespace {

// Fills *err only on failure, with the tool's stderr if it ran or the reason why it could not be
// run.
bool run(const std::vector<std::string>& argv, std::string* err) {
  auto r = run_command(argv);
  if (!r.ok() || r->exit_code != 0) {
    *err = r.ok() ? r->err : r.error().report();
    return false;
  }
  return true;
}

std::vector<std::string> in(const std::string& ns, std::vector<std::string> cmd) {
  cmd.insert(cmd.begin(), {"ip", "netns", "exec", ns});
  return cmd;
}

}  // namespace

NatNamespaces::NatNamespaces(bool fully_random) {
  // Unique per process and per object, so tests running side by side (or
  // two sets in one test) never share a name.
  static std::atomic<unsigned> sequence{0};
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(sequence.fetch_add(1));
  host_ = "nat-h-" + tag;
  router_ = "nat-r-" + tag;
  server_ = "nat-s-" + tag;
  std::string err;
  // && stops at the first failure, so err keeps that command's message.
  ok_ = run({"ip", "netns", "add", host_}, &err) && run({"ip", "netns", "add", router_}, &err) &&
        run({"ip", "netns", "add", server_}, &err);
  if (!ok_) {
    why_ = "ip netns is not available: " + err;
    return;
  }
  // One argument holds the whole nft script. No shell is involved, so its semicolons need no
  // quoting.
  const std::string nat = std::string(
                              "add table ip nat; add chain ip nat post { type nat hook postrouting "
                              "priority 100 ; }; add rule ip nat post oifname r1 masquerade") +
                          (fully_random ? " fully-random" : "");
  // Order matters: each link must exist before it gets an address, and h0 must be up with its
  // address before the default route can be added. The server gets no route back to the host, as
  // masquerading makes the host's packets appear to come from the router's r1 address.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "h0", "netns", host_, "type", "veth", "peer", "name", "r0", "netns", router_},
      {"ip", "link", "add", "r1", "netns", router_, "type", "veth", "peer", "name", "s0", "netns", server_},
      in(host_, {"ip", "addr", "add", std::string(kHostAddress) + "/24", "dev", "h0"}),
      in(host_, {"ip", "link", "set", "h0", "up"}),
      in(host_, {"ip", "link", "set", "lo", "up"}),
      in(host_, {"ip", "route", "add", "default", "via", kRouterHostSide}),
      in(router_, {"ip", "addr", "add", std::string(kRouterHostSide) + "/24", "dev", "r0"}),
      in(router_, {"ip", "addr", "add", std::string(kRouterServerSide) + "/24", "dev", "r1"}),
      in(router_, {"ip", "link", "set", "r0", "up"}),
      in(router_, {"ip", "link", "set", "r1", "up"}),
      in(router_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}),
      in(router_, {"nft", nat}),
      in(server_, {"ip", "addr", "add", std::string(kServerAddress) + "/24", "dev", "s0"}),
      in(server_, {"ip", "link", "set", "s0", "up"}),
      in(server_, {"ip", "link", "set", "lo", "up"}),
  };
  for (const auto& s : steps) {
    if (!run(s, &err)) {
      ok_ = false;
      why_ = "namespace set-up failed at `" + s.back() + "`: " + err;
      return;
    }
  }
}

NatNamespaces::~NatNamespaces() {
  // Runs after a failed set-up as well; deleting a name that was not created just fails, and the
  // result is dropped.
  for (const auto& ns : {host_, router_, server_}) (void)run_command({"ip", "netns", "del", ns});
}

// setns moves only the calling thread, so threads that already run stay where they were. The
// thread stays in the namespace after fd is closed.
bool enter_network_namespace(const std::string& name) {
  const std::string path = "/var/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace pemvo::test_support
