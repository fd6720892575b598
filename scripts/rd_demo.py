#!/usr/bin/python3
"""Remote-desktop host demo on loopback.

Starts the stand-in ID server and relay (tests/fixtures/rd), runs
`pemvo-agent rd up` with their address and a freshly made server key given
explicitly, orders a relayed connection through the ID server and logs in
with the scripted controller using the host's password. Prints what the
controller receives, then ends the session and stops the host.

Usage: scripts/rd_demo.py [--agent PATH] [--mode password|empty_pk|empty_frame]
Exit status 0 when the controller logged in and the session ended cleanly.
"""

import argparse
import base64
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures", "rd")


class Child:
    """A fixture speaking JSON lines: events out, commands in."""

    def __init__(self, argv, name, env=None):
        self.name = name
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            try:
                self.events.put(json.loads(line))
            except ValueError:
                pass
        self.events.put(None)

    def send(self, cmd):
        self.p.stdin.write(json.dumps(cmd) + "\n")
        self.p.stdin.flush()

    def wait(self, pred, timeout=15):
        end = time.time() + timeout
        while time.time() < end:
            try:
                ev = self.events.get(timeout=max(0.05, end - time.time()))
            except queue.Empty:
                break
            if ev is None:
                break
            if pred(ev):
                return ev
        raise SystemExit("%s: event not seen in time" % self.name)

    def stop(self):
        if self.p.poll() is None:
            try:
                self.send({"cmd": "quit"})
            except (BrokenPipeError, OSError):
                pass
            try:
                self.p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.p.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "agent", "pemvo-agent"))
    ap.add_argument("--mode", default="seal", choices=["seal", "empty_pk", "empty_frame"],
                    help="how the controller answers the host's signed key")
    args = ap.parse_args()

    py = "/usr/bin/python3"
    idsrv = Child([py, os.path.join(FIXTURES, "id_server.py"), "--host", "127.0.0.1"], "id server")
    relay = Child([py, os.path.join(FIXTURES, "relay.py"), "--host", "127.0.0.1"], "relay")
    id_port = idsrv.wait(lambda e: e.get("ev") == "ready")["port"]
    relay_port = relay.wait(lambda e: e.get("ev") == "ready")["port"]
    server = "127.0.0.1:%d" % id_port
    key = base64.b64encode(os.urandom(32)).decode()
    state = tempfile.mkdtemp(prefix="pemvo-rd-demo-")
    identity = os.path.join(state, "rd-identity.json")
    print("ID server %s, relay 127.0.0.1:%d, identity %s" % (server, relay_port, identity), flush=True)

    agent = subprocess.Popen([args.agent, "rd", "up", "--server", server, "--key", key, "--state", identity,
                              "--hostname", "demo-host"], stdout=subprocess.PIPE, text=True)
    ok = False
    try:
        # What a user reads off the console: the ID and the fixed password.
        shown = [agent.stdout.readline(), agent.stdout.readline()]
        for line in shown:
            print("rd up: " + line.rstrip("\n"), flush=True)
        password = shown[0].split("，固定密碼 ", 1)[1].split("（ID 伺服器 ", 1)[0]
        idsrv.wait(lambda e: e.get("kind") == "RegisterPeer", 20)
        uuid = "demo-%d" % os.getpid()
        idsrv.send({"cmd": "request_relay", "uuid": uuid, "relay_server": "127.0.0.1:%d" % relay_port,
                    "addr": "127.0.0.1:5"})
        relay.wait(lambda e: e.get("ev") == "request")
        ctl = Child([py, os.path.join(FIXTURES, "controller.py"), "--connect", "127.0.0.1:%d" % relay_port,
                     "--uuid", uuid, "--licence-key", key, "--identity", identity, "--key-mode", args.mode],
                    "controller")
        sid = ctl.wait(lambda e: e.get("ev") == "signed_id")
        print("controller: SignedId verified=%s id=%s" % (sid["ok"], sid["id"]), flush=True)
        ctl.wait(lambda e: e.get("kind") == "hash")
        print("controller: Hash received, logging in with the host's password", flush=True)
        ctl.send({"cmd": "login", "password": password, "my_id": "100200300", "my_name": "demo"})
        lr = ctl.wait(lambda e: e.get("kind") == "login_response")["body"]["login_response"]
        if "peer_info" not in lr:
            raise SystemExit("login refused: %s" % lr.get("error"))
        pi = lr["peer_info"]
        print("controller: connected to %s (platform %s, version %s, %d displays)"
              % (pi.get("hostname"), pi.get("platform"), pi.get("version"), len(pi.get("displays", []))),
              flush=True)
        ctl.send({"cmd": "test_delay", "time": 1})
        ctl.wait(lambda e: e.get("kind") == "test_delay" and e["body"]["test_delay"].get("from_client"))
        print("controller: TestDelay echoed", flush=True)
        ctl.send({"cmd": "close_reason", "text": "demo done"})
        ctl.wait(lambda e: e.get("ev") == "closed")
        print("controller: session ended", flush=True)
        ctl.stop()
        ok = True
    finally:
        agent.send_signal(signal.SIGINT)
        try:
            status = agent.wait(timeout=5)
            print("rd up: ended by Ctrl-C with exit status %d" % status, flush=True)
            ok = ok and status == 0
        except subprocess.TimeoutExpired:
            agent.kill()
            ok = False
        idsrv.stop()
        relay.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
