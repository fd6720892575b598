#!/usr/bin/python3
"""Mesh VPN demo in network namespaces this script makes (needs root, ip,
nft and curl).

Three namespaces: alpha's host behind a masquerading router, and the server
side, where the stand-in mesh control server with its DERP relay
(tests/fixtures/mesh) and a STUN server run. Two `pemvo-agent vpn up`
programs join: alpha behind the router with a SOCKS5 proxy, beta beside the
stand-in, serving a page on its own 127.0.0.1 and receiving files. With UDP
dropped at the router, `vpn ping` goes through the relay; once UDP passes,
it goes direct. curl fetches beta's page through alpha's proxy, and
`vpn file cp` sends a file that `vpn file get` takes out on beta. Every
answer is checked; Ctrl-C then ends both nodes. The namespaces and every
process go on every way out.

Usage: scripts/mesh_demo.py [--agent PATH]
Exit status 0 when every step gave the expected answer and both nodes
ended cleanly; 77 when this machine cannot run it (not root, or ip, nft or
curl missing).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rd_demo import Child, PY, Program, REPO, clean_up, exit_on_termination  # noqa: E402

MESH_FIXTURES = os.path.join(REPO, "tests", "fixtures", "mesh")
HOST_ADDRESS, ROUTER_HOST_SIDE = "10.201.1.2", "10.201.1.1"
ROUTER_SERVER_SIDE, SERVER_ADDRESS = "10.201.2.1", "10.201.2.2"
FILE_SHARING = "https://pemvo.example/cap/file-sharing"
PAGE = "<!doctype html>\n<title>Pemvo</title>\n<p>Hello from beta, through the mesh.</p>\n"
PAGE_PORT = 8080
PATIENCE = 30  # seconds any one step may take


def run(argv, check=True):
    r = subprocess.run(argv, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(argv), r.stderr.strip()))
    return r


def inside(ns, argv):
    return ["ip", "netns", "exec", ns] + argv


class Namespaces:
    """host (alpha) - router (masquerades towards the server side) - server."""

    def __init__(self):
        tag = str(os.getpid())
        self.host, self.router, self.server = ("pmdemo-%s-%s" % (n, tag) for n in "hrs")
        self.made = []

    def make(self):
        for ns in (self.host, self.router, self.server):
            run(["ip", "netns", "add", ns])
            self.made.append(ns)
        h, r, s = self.host, self.router, self.server
        for step in (
            ["ip", "link", "add", "h0", "netns", h, "type", "veth", "peer", "name", "r0", "netns", r],
            ["ip", "link", "add", "r1", "netns", r, "type", "veth", "peer", "name", "s0", "netns", s],
            inside(h, ["ip", "addr", "add", HOST_ADDRESS + "/24", "dev", "h0"]),
            inside(h, ["ip", "link", "set", "h0", "up"]),
            inside(h, ["ip", "link", "set", "lo", "up"]),
            inside(h, ["ip", "route", "add", "default", "via", ROUTER_HOST_SIDE]),
            inside(r, ["ip", "addr", "add", ROUTER_HOST_SIDE + "/24", "dev", "r0"]),
            inside(r, ["ip", "addr", "add", ROUTER_SERVER_SIDE + "/24", "dev", "r1"]),
            inside(r, ["ip", "link", "set", "r0", "up"]),
            inside(r, ["ip", "link", "set", "r1", "up"]),
            inside(r, ["sysctl", "-q", "-w", "net.ipv4.ip_forward=1"]),
            inside(r, ["nft", "add table ip nat; add chain ip nat post { type nat hook postrouting priority 100 ; }; "
                              "add rule ip nat post oifname r1 masquerade"]),
            inside(s, ["ip", "addr", "add", SERVER_ADDRESS + "/24", "dev", "s0"]),
            inside(s, ["ip", "link", "set", "s0", "up"]),
            inside(s, ["ip", "link", "set", "lo", "up"]),
            # The server side routes through the router too, so beta finds a
            # local endpoint.
            inside(s, ["ip", "route", "add", "default", "via", ROUTER_SERVER_SIDE]),
        ):
            run(step)

    def block_udp(self, stun_port):
        """UDP through the router dropped, except to and from the STUN server."""
        run(inside(self.router, ["nft", "add table inet block; add chain inet block f { type filter hook forward "
                                        "priority 0 ; }; add rule inet block f udp dport %d accept; add rule inet "
                                        "block f udp sport %d accept; add rule inet block f meta l4proto udp drop"
                                 % (stun_port, stun_port)]))

    def unblock(self):
        run(inside(self.router, ["nft", "delete table inet block"]))

    def remove(self):
        for ns in self.made:
            run(["ip", "netns", "del", ns], check=False)
        self.made = []


class Node(Program):
    """`pemvo-agent vpn up` in a namespace."""

    def __init__(self, agent, name, ns, work, server, extra):
        self.ns, self.agent = ns, agent
        self.key = os.path.join(work, name, "vpn-keys.json")
        super().__init__(inside(ns, [agent, "vpn", "up", "--server", server, "--auth-key", "demo-key",
                                     "--hostname", name, "--state", self.key] + extra), "vpn up (%s)" % name)

    def started(self):
        """The lines `vpn up` printed up to its "Ctrl-C" line."""
        return self.wait_line(lambda line: line.endswith("Ctrl-C 結束）"), PATIENCE)

    def command(self, *words):
        """A command of the node's own, in its namespace: its exit status,
        standard output and error."""
        r = run(inside(self.ns, [self.agent, "vpn", *words]), check=False)
        return r.returncode, r.stdout, r.stderr


def until(what, attempt):
    """Repeats `attempt` (a command of the node: its wanted answer or None,
    and what it printed) until it gives the wanted answer; that answer."""
    end = time.monotonic() + PATIENCE
    last = None
    while time.monotonic() < end:
        got, last = attempt()
        if got:
            return got
        time.sleep(0.05)  # a poll, as the node has no event to wait for
    raise SystemExit("%s: not seen in %d s; last answer:\n%s" % (what, PATIENCE, last))


def show(prefix, text):
    for line in text.rstrip("\n").split("\n"):
        print(prefix + line, flush=True)


def demo(args, work, nets, children, nodes):
    stun = Child(inside(nets.server, [PY, os.path.join(MESH_FIXTURES, "stun_server.py"), "--host", SERVER_ADDRESS]),
                 "STUN server")
    children.append(stun)
    stun_port = stun.wait(lambda e: e.get("ev") == "ready")["port"]
    mesh = Child(inside(nets.server, [PY, os.path.join(MESH_FIXTURES, "mesh_server.py"), "--host", SERVER_ADDRESS,
                                      "--stun-host", SERVER_ADDRESS, "--stun-port", str(stun_port),
                                      "--node-cap", FILE_SHARING]), "mesh server")
    children.append(mesh)
    server = "http://%s:%d" % (SERVER_ADDRESS, mesh.wait(lambda e: e.get("ev") == "ready")["port"])
    print("namespaces: alpha in %s behind the router %s; beta, the control server %s with its DERP relay and "
          "STUN on %s:%d in %s" % (nets.host, nets.router, server, SERVER_ADDRESS, stun_port, nets.server),
          flush=True)
    nets.block_udp(stun_port)
    print("router: UDP dropped (except STUN)", flush=True)

    page_dir = os.path.join(work, "page")
    os.mkdir(page_dir)
    with open(os.path.join(page_dir, "index.html"), "w") as f:
        f.write(PAGE)
    page = subprocess.Popen(inside(nets.server, [PY, "-u", "-m", "http.server", str(PAGE_PORT), "--bind",
                                                 "127.0.0.1", "--directory", page_dir]),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    children.append(page)
    if not page.stdout.readline().startswith("Serving HTTP"):
        raise SystemExit("the page server did not start")

    beta = Node(args.agent, "beta", nets.server, work, server, ["--allow-incoming"])
    nodes.append(beta)
    alpha = Node(args.agent, "alpha", nets.host, work, server, ["--socks5", "127.0.0.1:1080", "--no-filedrop"])
    nodes.append(alpha)
    for node in (beta, alpha):
        show(node.name + ": ", "\n".join(node.started()))

    def status():
        code, out, err = alpha.command("status", "--state", alpha.key, "--server", server)
        return (out if code == 0 and "看得到的節點（1）" in out else None), out + err
    show("vpn status (alpha): ", until("alpha's status listing beta", status))

    def ping(way):
        code, out, err = alpha.command("ping", "beta", "-c", "1", "--state", alpha.key)
        return (out if code == 0 and way in out else None), out + err
    show("vpn ping (alpha): ", until("a ping through the relay", lambda: ping("經 DERP 中繼")))
    nets.unblock()
    print("router: UDP passes", flush=True)
    show("vpn ping (alpha): ", until("a direct ping", lambda: ping("直連 ")))

    url = "http://beta:%d/" % PAGE_PORT
    r = run(inside(nets.host, ["curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:1080", url]),
            check=False)
    if r.returncode != 0 or r.stdout != PAGE:
        raise SystemExit("curl through the SOCKS5 proxy: %s%s" % (r.stdout, r.stderr))
    print("curl --socks5-hostname 127.0.0.1:1080 %s: %d bytes, beta's page" % (url, len(r.stdout)), flush=True)

    sent = os.path.join(work, "hello.txt")
    body = "A file from alpha to beta.\n"
    with open(sent, "w") as f:
        f.write(body)
    code, out, err = alpha.command("file", "cp", "--state", alpha.key, sent, "beta:")
    if code != 0 or out != "已傳給 beta：hello.txt（%d B）\n" % len(body):
        raise SystemExit("vpn file cp: exit %d: %s%s" % (code, out, err))
    show("vpn file cp (alpha): ", out)
    collected = os.path.join(work, "collected")
    code, out, err = beta.command("file", "get", collected, "--state", beta.key)
    got = os.path.join(collected, "hello.txt")
    if code != 0 or out != "%s（%d B）\n" % (got, len(body)):
        raise SystemExit("vpn file get: exit %d: %s%s" % (code, out, err))
    with open(got) as f:
        if f.read() != body:
            raise SystemExit("vpn file get: %s differs from what alpha sent" % got)
    show("vpn file get (beta): ", out)
    print("beta: %s holds what alpha sent" % got, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "agent", "pemvo-agent"))
    args = ap.parse_args()
    args.agent = os.path.abspath(args.agent)
    missing = [p for p in ("ip", "nft", "curl") if shutil.which(p) is None]
    if os.geteuid() != 0 or missing:
        print("mesh_demo.py: needs root and ip, nft and curl (it makes network namespaces)%s"
              % ("; missing: " + ", ".join(missing) if missing else ""), file=sys.stderr)
        return 77

    exit_on_termination()
    work = tempfile.mkdtemp(prefix="pemvo-mesh-demo-")
    nets, children, nodes = Namespaces(), [], []
    ok = False
    try:
        nets.make()
        demo(args, work, nets, children, nodes)
        ok = True
    finally:
        ok = clean_up([*(node.stop for node in reversed(nodes)),
                       *(c.stop if isinstance(c, Child) else (lambda c=c: (c.kill(), c.wait()))
                         for c in reversed(children)),
                       nets.remove, lambda: shutil.rmtree(work, ignore_errors=True)]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
