// The program's own window (WebKitGTK under a private Xvfb and session bus),
// driven through WebKitWebDriver with PEMVO_DESKTOP_AUTOMATION=1: on the app
// scheme the decoders exist, the page's probe answers, and a key frame from
// the host's H.264 encoder decodes to the drawn picture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const DESKTOP = process.env.PEMVO_DESKTOP_BINARY;
const TOOL = process.env.PEMVO_PAGE_MEDIA_TOOL;

let dir;
let xvfb;
let driver;
let base;

function startXvfb() {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return new Promise((ok, bad) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) ok(`:${text.trim()}`);
    });
    xvfb.on('exit', (code) => bad(new Error(`Xvfb ended with ${code}`)));
  });
}

function freePort() {
  return new Promise((ok) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function call(method, path, body) {
  const r = await fetch(`${base}${path}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await r.json();
  if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json)}`);
  return json.value;
}

before(async () => {
  assert.ok(DESKTOP && TOOL, 'PEMVO_DESKTOP_BINARY and PEMVO_PAGE_MEDIA_TOOL name the program and the packet tool');
  dir = mkdtempSync(join(tmpdir(), 'pemvo-webkit-'));
  for (const d of ['rt', 'cfg', 'home', 'cache', 'data']) mkdirSync(join(dir, d), { mode: 0o700 });
  const display = await startXvfb();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  const env = {
    PATH: process.env.PATH, DISPLAY: display, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'rt'),
    XDG_CONFIG_HOME: join(dir, 'cfg'), XDG_CACHE_HOME: join(dir, 'cache'), XDG_DATA_HOME: join(dir, 'data'),
    NO_AT_BRIDGE: '1', GTK_A11Y: 'none', WEBKIT_A11Y_ACTIVATE: '0', PEMVO_DESKTOP_AUTOMATION: '1', LANG: 'C.UTF-8',
  };
  driver = spawn('dbus-run-session', ['--', 'WebKitWebDriver', `--port=${port}`, '--host=127.0.0.1'],
    { env, stdio: 'ignore', detached: true });
  for (let i = 0; ; i++) {
    try {
      if ((await call('GET', '/status')).ready) break;
    } catch (e) {
      if (i > 200) throw e;
    }
    await new Promise((ok) => setTimeout(ok, 50));
  }
});

after(async () => {
  if (driver) process.kill(-driver.pid, 'SIGTERM');
  xvfb?.kill();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('decoders, the probe and an H.264 key frame in the program\'s web view', async () => {
  const packets = JSON.parse(execFileSync(TOOL, [], { maxBuffer: 64 << 20 }).toString());
  const session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: DESKTOP, args: ['--automation'] } } },
  });
  const sid = session.sessionId;
  try {
    // Until the window is there and has loaded the page (on a loaded machine
    // the first queries may find no window yet).
    for (let i = 0; ; i++) {
      const url = await call('GET', `/session/${sid}/url`).catch((e) => String(e));
      if (url === 'pemvo://app/index.html') break;
      assert.ok(i < 400, `the page loads (last answer: ${url})`);
      await new Promise((ok) => setTimeout(ok, 50));
    }
    const script = `
      const done = arguments[arguments.length - 1];
      (async () => {
        const out = { video: typeof VideoDecoder, audio: typeof AudioDecoder, secure: isSecureContext };
        const page = await import('/app.js');
        out.probe = await page.probe();
        const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
        const n = bytes[3];
        const codec = new TextDecoder().decode(bytes.subarray(12, 12 + n));
        const frame = await new Promise((ok, bad) => {
          const d = new VideoDecoder({ output: ok, error: bad });
          d.configure({ codec, optimizeForLatency: true });
          d.decode(new EncodedVideoChunk({ type: 'key', timestamp: 0, data: bytes.subarray(12 + n) }));
          d.flush().catch(bad);
        });
        const c = document.createElement('canvas');
        c.width = frame.displayWidth;
        c.height = frame.displayHeight;
        const g = c.getContext('2d');
        g.drawImage(frame, 0, 0);
        frame.close();
        out.size = [c.width, c.height];
        out.pixels = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]]
          .map(([x, y]) => [...g.getImageData(Math.floor(c.width * x), Math.floor(c.height * y), 1, 1).data.slice(0, 3)]);
        return out;
      })().then((out) => done(JSON.stringify(out)), (e) => done(JSON.stringify({ error: String(e) })));`;
    const out = JSON.parse(await call('POST', `/session/${sid}/execute/async`, { script, args: [packets.h264[0]] }));
    assert.equal(out.error, undefined, out.error);
    assert.deepEqual([out.video, out.audio, out.secure], ['function', 'function', true]);
    assert.deepEqual(Object.keys(out.probe).sort(), ['av1', 'h264', 'vp9']);
    assert.equal(out.probe.h264, true);
    assert.deepEqual(out.size, [320, 240]);
    const want = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
    out.pixels.forEach((p, i) => p.forEach((v, k) => assert.ok(Math.abs(v - want[i][k]) <= 48, `quadrant ${i}: ${p}`)));
  } finally {
    await call('DELETE', `/session/${sid}`).catch(() => {});
  }
});
