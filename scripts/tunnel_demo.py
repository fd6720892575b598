#!/usr/bin/python3
"""Reverse-tunnel demo on loopback.

Serves a small page on 127.0.0.1, starts the stand-in tunnel server and relay
(tests/fixtures/tunnel, tests/fixtures/rd) with a certificate from a
throw-away authority, and runs `pemvo-agent tunnel run` against them with an
agent.toml that allows only 127.0.0.1 targets. The server hands the agent an
http rule for the page and opens two public ports, one for HTTP/1.1 and one
for HTTP/2 visitors; curl fetches the page through each, and the answers are
checked against the page. Ctrl-C then ends `tunnel run`.

Usage: scripts/tunnel_demo.py [--agent PATH]
Exit status 0 when both fetches returned the page over the asked-for HTTP
version and `tunnel run` ended cleanly.
"""

import argparse
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rd_demo import Child, FIXTURES as RD_FIXTURES, PY, Program, REPO, clean_up, exit_on_termination  # noqa: E402

TUNNEL_FIXTURES = os.path.join(REPO, "tests", "fixtures", "tunnel")
PAGE = "<!doctype html>\n<title>Pemvo</title>\n<p>Hello through the tunnel.</p>\n"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    """A throw-away authority and a server certificate for 127.0.0.1 signed
    by it; the agent trusts the authority through SSL_CERT_FILE."""
    ca_key, ca, key, csr, cert = (os.path.join(folder, n) for n in ("ca.key", "ca.pem", "server.key",
                                                                       "server.csr", "server.pem"))
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *new_key, "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=Pemvo demo CA")
    openssl("req", "-new", *new_key, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
            "-extfile", ext, "-out", cert)
    return ca, cert, key


def serve_page(folder):
    """The local page on 127.0.0.1; its server and port."""
    with open(os.path.join(folder, "index.html"), "w") as f:
        f.write(PAGE)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=folder, **kw)

        def log_message(self, *a):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd, httpd.server_address[1]


def fetch(url, http2):
    """curl through a public port: the page and the HTTP version it came over."""
    argv = ["curl", "-sS", "--max-time", "20", "-w", "\n%{http_version}",
            "--http2-prior-knowledge" if http2 else "--http1.1", url]
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("curl %s failed: %s" % (url, r.stderr.strip()))
    body, _, version = r.stdout.rpartition("\n")
    return body, version


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "agent", "pemvo-agent"))
    args = ap.parse_args()
    exit_on_termination()

    work = tempfile.mkdtemp(prefix="pemvo-tunnel-demo-")
    children, agent, httpd = [], None, None
    ok = False
    try:
        ca, cert, key = make_certificates(work)
        page_dir = os.path.join(work, "page")
        os.mkdir(page_dir)
        httpd, page_port = serve_page(page_dir)
        print("page: http://127.0.0.1:%d/ serves %d bytes" % (page_port, len(PAGE)), flush=True)

        relay = Child([PY, os.path.join(RD_FIXTURES, "relay.py"), "--host", "127.0.0.1"], "relay")
        children.append(relay)
        relay_port = relay.wait(lambda e: e.get("ev") == "ready")["port"]
        server = Child([PY, os.path.join(TUNNEL_FIXTURES, "server.py"), "--cert", cert, "--key", key,
                        "--relay-port", str(relay_port)], "tunnel server")
        children.append(server)
        server_port = server.wait(lambda e: e.get("ev") == "ready")["port"]
        print("tunnel server 127.0.0.1:%d, relay 127.0.0.1:%d" % (server_port, relay_port), flush=True)

        config = os.path.join(work, "agent.toml")
        with open(config, "w") as f:
            f.write('server = "127.0.0.1:%d"\ntoken = "demo-token"\nname = "demo"\n'
                    'allow_targets = ["127.0.0.1:*"]\nauto_update = false\n' % server_port)
        env = dict(os.environ, SSL_CERT_FILE=ca)
        agent = Program([args.agent, "tunnel", "run", "--config", config], "tunnel run", env)
        hello = server.wait(lambda e: e.get("ev") == "hello")["msg"]
        print("tunnel run: connected over verified TLS, hello from %s" % hello.get("name"), flush=True)
        print("tunnel run: " + agent.wait_line(lambda line: "已連上 pemvo 伺服器" in line)[-1], flush=True)

        # The rule the dashboard would set: every request to the page's server.
        rule = {"name": "page", "service": "127.0.0.1:%d" % page_port}
        server.send({"cmd": "send", "line": json.dumps({"t": "routes", "http": [rule]})})
        print("tunnel run: " + agent.wait_line(lambda line: "收到 http 規則表" in line)[-1], flush=True)

        fetched = 0
        for mode, http2, want in (("h1", False, "1.1"), ("h2", True, "2")):
            server.send({"cmd": "publish", "proto": "tcp", "proxy": "page-" + mode, "mode": mode})
            port = server.wait(lambda e: e.get("ev") == "ok" and "port" in e)["port"]
            url = "http://127.0.0.1:%d/" % port
            body, version = fetch(url, http2)
            good = body == PAGE and version == want
            print("curl %s %s: HTTP/%s, %d bytes, %s" % ("--http2-prior-knowledge" if http2 else "--http1.1",
                                                        url, version, len(body),
                                                        "the page" if good else "NOT the page: %r" % body),
                  flush=True)
            fetched += good
        ok = fetched == 2
    finally:
        ok = clean_up([*([agent.stop] if agent else []), *(c.stop for c in children),
                       *([httpd.shutdown] if httpd else []),
                       lambda: shutil.rmtree(work, ignore_errors=True)]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
