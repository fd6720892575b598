#!/usr/bin/python3
"""Remote-desktop host demo on loopback.

Starts the stand-in ID server and relay (tests/fixtures/rd), runs
`pemvo-agent rd up` with their address and a freshly made server key given
explicitly, orders a relayed connection through the ID server and logs in
with the scripted controller using the host's password. Prints what the
controller receives, then ends the session and stops the host.

With --desktop the controller is pemvo-desktop itself, driven through
WebKitWebDriver: the host captures a private Xvfb; the desktop shows its
window on $DISPLAY when one is set (watch it, or take over), otherwise on a
second private Xvfb. It signs in to the management API stand-in
(tests/fixtures/desktop) with an e-mailed code, picks the host from the
device list, connects through the relay with the password `rd up` printed,
checks the host's screen in its canvas, types into a window on the host,
hangs up and stops the host.

Usage: scripts/rd_demo.py [--agent PATH] [--mode seal|empty_pk|empty_frame]
       scripts/rd_demo.py --desktop [--agent PATH] [--desktop-binary PATH]
Exit status 0 when the controller logged in and the session ended cleanly.
"""

import argparse
import base64
import json
import os
import queue
import re
import signal
import subprocess
import sys
import shutil
import socket
import tempfile
import threading
import time
import urllib.error
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FIXTURES = os.path.join(REPO, "tests", "fixtures", "rd")
DESKTOP_FIXTURES = os.path.join(REPO, "tests", "fixtures", "desktop")
PY = "/usr/bin/python3"


def take_until(items, pred, timeout):
    """What a reader thread puts in `items` (None at the end of the stream),
    up to and with the first item `pred` accepts, or up to the end or the
    timeout."""
    seen = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            item = items.get(timeout=max(0.05, end - time.monotonic()))
        except queue.Empty:
            break
        if item is None:
            break
        seen.append(item)
        if pred(item):
            break
    return seen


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
        seen = take_until(self.events, pred, timeout)
        if not seen or not pred(seen[-1]):
            raise SystemExit("%s: event not seen in time" % self.name)
        return seen[-1]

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


class Program:
    """A program of ours run by a demo: its output lines as they come (log
    lines without their time stamps); Ctrl-C ends it."""

    LOG_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\S+Z\s+")

    def __init__(self, argv, name, env=None):
        self.name = name
        self.p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  env=dict(env or os.environ, NO_COLOR="1"))
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(self.LOG_TIME.sub("", line.rstrip("\n")))
        self.lines.put(None)

    def wait_line(self, pred, timeout=30):
        """The lines up to the first that `pred` accepts, that one included."""
        seen = take_until(self.lines, pred, timeout)
        if seen and pred(seen[-1]):
            return seen
        raise SystemExit("%s: expected line not seen in time; it printed:\n%s" % (self.name, "\n".join(seen)))

    def stop(self):
        """Ctrl-C; True when it ended with status 0."""
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            status = self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            print("%s: did not end on Ctrl-C, killed" % self.name, flush=True)
            return False
        print("%s: ended by Ctrl-C with exit status %d" % (self.name, status), flush=True)
        return status == 0


def exit_on_termination():
    """A stop from outside (SIGTERM, SIGHUP) unwinds like an error, so the
    demo's clean-up still runs."""
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))


def clean_up(steps):
    """Runs every step of a demo's clean-up, even when one fails (a closed
    output, a process that will not stop) and through a second Ctrl-C or a
    stop from outside; False when a step failed or returned False."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    ok = True
    for step in steps:
        try:
            ok = step() is not False and ok
        except Exception:
            ok = False
    return ok


class Host:
    """The stand-in ID server and relay, and `rd up` registered with them."""

    def __init__(self, agent_path, env=None):
        self.idsrv = Child([PY, os.path.join(FIXTURES, "id_server.py"), "--host", "127.0.0.1"], "id server")
        self.relay = Child([PY, os.path.join(FIXTURES, "relay.py"), "--host", "127.0.0.1"], "relay")
        ready = self.idsrv.wait(lambda e: e.get("ev") == "ready")
        self.relay_addr = "127.0.0.1:%d" % self.relay.wait(lambda e: e.get("ev") == "ready")["port"]
        self.server = "127.0.0.1:%d" % ready["port"]
        # The public key the stand-in made at its start and signs hosts' keys with.
        self.key = ready["key"]
        self.state = tempfile.mkdtemp(prefix="pemvo-rd-demo-")
        self.identity = os.path.join(self.state, "rd-identity.json")
        print("ID server %s, relay %s, identity %s" % (self.server, self.relay_addr, self.identity), flush=True)
        self.agent = subprocess.Popen([agent_path, "rd", "up", "--server", self.server, "--key", self.key,
                                       "--state", self.identity, "--hostname", "demo-host"],
                                      stdout=subprocess.PIPE, text=True, env=env)
        # What a user reads off the console: the ID and the fixed password.
        shown = [self.agent.stdout.readline(), self.agent.stdout.readline()]
        for line in shown:
            print("rd up: " + line.rstrip("\n"), flush=True)
        if "，固定密碼 " not in shown[0]:
            self.stop()
            raise SystemExit("rd up did not start")
        self.id = shown[0].split("ID ", 1)[1].split("，", 1)[0]
        self.password = shown[0].split("，固定密碼 ", 1)[1].split("（ID 伺服器 ", 1)[0]
        self.idsrv.wait(lambda e: e.get("kind") == "RegisterPeer", 20)

    def stop(self):
        """Ctrl-C for `rd up`; True when it ended with status 0."""
        ok = False
        if self.agent.poll() is None:
            self.agent.send_signal(signal.SIGINT)
        try:
            status = self.agent.wait(timeout=5)
            print("rd up: ended by Ctrl-C with exit status %d" % status, flush=True)
            ok = status == 0
        except subprocess.TimeoutExpired:
            self.agent.kill()
            self.agent.wait()
        self.idsrv.stop()
        self.relay.stop()
        shutil.rmtree(self.state, ignore_errors=True)
        return ok


def start_xvfb(width, height):
    """A private Xvfb; its process and display name. It keeps its state
    when its last client leaves (the colour painted before `rd up` starts)."""
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (width, height),
                          "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        raise SystemExit("Xvfb did not start")
    return p, ":" + number


def x_env(display, **more):
    env = dict(os.environ, DISPLAY=display)
    env.update(more)
    return env


class WebDriver:
    """WebKitWebDriver over its HTTP/JSON protocol, driving one program."""

    def __init__(self, binary, env, log):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.base = "http://127.0.0.1:%d" % port
        self.open = urllib.request.build_opener(urllib.request.ProxyHandler({})).open
        self.p = subprocess.Popen(["/usr/bin/WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % port],
                                  env=env, stdout=log, stderr=log)
        end = time.monotonic() + 30
        while True:
            try:
                self.request("GET", "/status")
                break
            except OSError:
                if self.p.poll() is not None or time.monotonic() > end:
                    raise SystemExit("WebKitWebDriver did not start")
                time.sleep(0.05)
        options = {"binary": binary, "args": []}
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def request(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with self.open(req, timeout=60) as answer:
                return json.loads(answer.read()).get("value")
        except urllib.error.HTTPError as e:
            value = json.loads(e.read() or b"{}").get("value", {})
            raise RuntimeError("%s %s: %s: %s" % (method, path, value.get("error"), value.get("message")))

    def call(self, method, path, body=None):
        return self.request(method, "/session/" + self.session + path, {} if body is None and method == "POST" else body)

    def js(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait_js(self, script, *args, timeout=30, what="the page", why=None):
        """Polls a script until it returns something other than null; `why`
        tells what went wrong when it never does."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = self.js(script, *args)
            if value is not None:
                return value
            time.sleep(0.05)
        raise SystemExit("timed out waiting for %s%s" % (what, ": %s" % self.js(why) if why else ""))

    def click(self, css):
        ref = self.call("POST", "/element", {"using": "css selector", "value": css})
        self.call("POST", "/element/%s/click" % next(iter(ref.values())))

    def alert(self, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                return self.call("GET", "/alert/text")
            except RuntimeError:
                time.sleep(0.05)
        raise SystemExit("no prompt came up")

    def close(self):
        try:
            self.request("DELETE", "/session/" + self.session)
        except (OSError, RuntimeError):
            pass
        self.p.terminate()
        self.p.wait()


def desktop_demo(args):
    """pemvo-desktop signs in, connects to `rd up`, sees and types, hangs up."""
    cleanup = []
    ok = False
    try:
        work = tempfile.mkdtemp(prefix="pemvo-desktop-demo-")
        cleanup.append(lambda: shutil.rmtree(work, ignore_errors=True))
        # The host's screen is always a private X server: $DISPLAY, if any, is the desktop's.
        host_x, host_display = start_xvfb(1280, 720)
        cleanup.append(lambda: (host_x.terminate(), host_x.wait()))
        subprocess.run(["xsetroot", "-solid", "#c03020"], env=x_env(host_display), check=True)
        desk_display = os.environ.get("DISPLAY", "")
        if desk_display:
            print("desktop: on your display %s" % desk_display, flush=True)
        else:
            desk_x, desk_display = start_xvfb(1280, 800)
            cleanup.append(lambda: (desk_x.terminate(), desk_x.wait()))
            print("desktop: on a private Xvfb %s (set DISPLAY to watch)" % desk_display, flush=True)

        host = Host(args.agent, env=x_env(host_display))
        stopped = []
        cleanup.append(lambda: stopped.append(host.stop()))
        api = Child([PY, os.path.join(DESKTOP_FIXTURES, "api_server.py")], "management API")
        cleanup.append(api.stop)
        api_port = api.wait(lambda e: e.get("ev") == "ready")["port"]
        for cmd in ({"cmd": "login_flow", "code": "246810", "token": "demo-token"},
                    {"cmd": "answer", "path": "/api/ab/personal", "status": 200, "json": {"guid": "mine"}},
                    {"cmd": "answer", "path": "/api/ab/shared/profiles", "status": 200, "json": {"data": []}},
                    {"cmd": "answer", "path": "/api/ab/peers", "status": 200,
                     "json": {"data": [{"id": host.id, "alias": "demo", "hostname": "demo-host",
                                        "platform": "Linux"}]}}):
            api.send(cmd)
            api.wait(lambda e: e.get("ev") == "ok")

        # The program's own folders and session bus, so that the demo leaves
        # no settings behind and meets no running copy.
        for d in ("rt", "cfg", "etc"):
            os.makedirs(os.path.join(work, d), mode=0o700)
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-pid=1",
                              "--address=unix:path=" + os.path.join(work, "bus")],
                             capture_output=True, text=True, check=True)
        bus_pid = int(bus.stdout.split()[0])
        cleanup.append(lambda: os.kill(bus_pid, signal.SIGTERM))
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "XDG_RUNTIME_DIR": os.path.join(work, "rt"),
               "XDG_CONFIG_HOME": os.path.join(work, "cfg"), "XDG_CONFIG_DIRS": os.path.join(work, "etc"),
               "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(work, "bus"), "DISPLAY": desk_display,
               "NO_AT_BRIDGE": "1", "PEMVO_DESKTOP_AUTOMATION": "1"}
        log = open(os.path.join(work, "desktop.log"), "w")
        cleanup.append(log.close)
        wd = WebDriver(os.path.abspath(args.desktop_binary), env, log)
        cleanup.append(wd.close)
        wd.wait_js("return document.readyState === 'complete' || null;", what="the page")
        print("desktop: window up", flush=True)

        # Sign-in with the code the stand-in "e-mails", then the device list.
        wd.js("""for (const [id, v] of Object.entries(arguments[0])) document.getElementById(id).value = v;
                 return true;""",
              {"api-url": "http://127.0.0.1:%d" % api_port, "account-name": "demo@example.com",
               "account-password": "demo-pass"})
        wd.click("#account-form button[type=submit]")
        print("desktop: asked for the e-mailed code: %s" % wd.alert(), flush=True)
        wd.call("POST", "/alert/text", {"text": "246810"})
        wd.call("POST", "/alert/accept")
        listed = wd.wait_js("const b = document.querySelector('#devices button'); return b ? b.textContent : null;",
                            what="the device list")
        print("desktop: signed in, device list: %s" % " ".join(listed.split()), flush=True)
        wd.click("#devices button")

        # Connect through the relay with the password `rd up` printed (the
        # ID server's first answer names the host's LAN address; forced
        # onto the relay, the desktop does not take it).
        host.idsrv.send({"cmd": "punch_script", "steps": [], "default": {"do": "lan"}})
        host.idsrv.wait(lambda e: e.get("ev") == "ok")
        wd.js("""for (const [id, v] of Object.entries(arguments[0])) {
                   const e = document.getElementById(id);
                   if (typeof v === 'boolean') e.checked = v; else e.value = v;
                 }
                 return true;""",
              {"server": host.server, "key": host.key, "relay": host.relay_addr, "force-relay": True,
               "password": host.password})
        wd.click("#go")
        badges = wd.wait_js("""const t = (id) => document.getElementById(id).textContent;
                               return document.getElementById('session').hidden || !t('route') || !t('secure')
                                 ? null : [t('title'), t('route'), t('secure')];""",
                             what="the session", why="return document.getElementById('home-msg').textContent;")
        print("desktop: connected to %s, %s, %s" % tuple(badges), flush=True)

        # The host's screen in the page's canvas: its size and its colour.
        colour = wd.wait_js("""const c = document.getElementById('screen');
                               if (c.width !== 1280 || c.height !== 720) return null;
                               const p = c.getContext('2d').getImageData(640, 360, 1, 1).data;
                               const near = Math.abs(p[0] - 0xc0) <= 6 && Math.abs(p[1] - 0x30) <= 6
                                            && Math.abs(p[2] - 0x20) <= 6;
                               return near ? [...p.slice(0, 3)] : null;""", what="the host's screen",
                             why="""const c = document.getElementById('screen');
                                    const p = c.getContext('2d').getImageData(640, 360, 1, 1).data;
                                    return [c.width, c.height, ...p.slice(0, 3)];""")
        print("desktop: the host's 1280×720 screen is shown, its colour #%02x%02x%02x" % tuple(colour), flush=True)

        # Typing into the page's screen reaches a window on the host.
        typed_log = os.path.join(work, "xev.log")
        with open(typed_log, "w") as out:
            xev = subprocess.Popen(["xev", "-name", "demo-typing", "-event", "keyboard"], env=x_env(host_display),
                                   stdout=out, stderr=subprocess.DEVNULL)
        cleanup.append(lambda: (xev.terminate(), xev.wait()))
        end = time.monotonic() + 20
        while subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^demo-typing$", "windowfocus",
                              "--sync"], env=x_env(host_display), capture_output=True).returncode != 0:
            if time.monotonic() > end:
                raise SystemExit("the typing window on the host never showed")
            time.sleep(0.05)
        wd.click("#screen")
        text = "Pemvo 42!"
        # Real key presses on the desktop's display (the driver's own typing
        # leaves Shift out of its key events).
        subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pemvo$", "windowfocus", "--sync"],
                       env=x_env(desk_display), check=True, capture_output=True)
        subprocess.run(["xdotool", "type", "--delay", "30", text], env=x_env(desk_display), check=True)
        end = time.monotonic() + 20
        while typed_text(typed_log) != text and time.monotonic() < end:
            time.sleep(0.05)
        print("host: the window there received %r" % typed_text(typed_log), flush=True)
        if typed_text(typed_log) != text:
            raise SystemExit("the typed text did not arrive")

        # "中斷": the home view returns and the relay lets the pipe go.
        wd.click("#hangup")
        wd.wait_js("return document.getElementById('home').hidden ? null : true;", what="the home view")
        host.relay.wait(lambda e: e.get("ev") == "pipe_end")
        print("desktop: hung up; the relay ended the pipe", flush=True)
        ok = True
    finally:
        for step in reversed(cleanup):
            try:
                step()
            except Exception:  # clean-up goes on whatever one step does
                pass
    return 0 if ok and stopped == [True] else 1


def typed_text(log):
    """The characters of the key presses that xev reported."""
    out, press = [], False
    with open(log, errors="replace") as f:
        for line in f:
            if line.startswith("KeyPress event"):
                press = True
            elif line.startswith("KeyRelease event"):
                press = False
            at = line.find("XLookupString gives 1 bytes: ")
            if press and at >= 0:
                q = line.find('"', at)
                if q >= 0 and q + 1 < len(line):
                    out.append(line[q + 1])
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.path.join(REPO, "build", "agent", "pemvo-agent"))
    ap.add_argument("--mode", default="seal", choices=["seal", "empty_pk", "empty_frame"],
                    help="how the controller answers the host's signed key")
    ap.add_argument("--desktop", action="store_true", help="drive pemvo-desktop as the controller")
    ap.add_argument("--desktop-binary", default=os.path.join(REPO, "build", "apps", "desktop", "pemvo-desktop"))
    args = ap.parse_args()
    if args.desktop:
        return desktop_demo(args)

    host = Host(args.agent)
    idsrv, relay, key, identity, password = host.idsrv, host.relay, host.key, host.identity, host.password
    ok = False
    try:
        uuid = "demo-%d" % os.getpid()
        idsrv.send({"cmd": "request_relay", "uuid": uuid, "relay_server": host.relay_addr,
                    "addr": "127.0.0.1:5"})
        relay.wait(lambda e: e.get("ev") == "request")
        ctl = Child([PY, os.path.join(FIXTURES, "controller.py"), "--connect", host.relay_addr,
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
        ok = host.stop() and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
