// Serves the page's files from http://127.0.0.1 (a secure context, as the
// app scheme is) with the shell's content security policy, and opens them in
// Debian's Chromium through playwright-core.
import { createServer } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const UI = resolve(here, '../../apps/desktop/ui');
const FIXTURES = resolve(here, 'fixtures');
export const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; " +
  'connect-src ipc: pemvo-ipc://localhost';
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.json': 'application/json', '.bin': 'application/octet-stream',
};

function fileFor(urlPath) {
  const path = decodeURIComponent(urlPath.split('?')[0]);
  const [root, rest] = path.startsWith('/test/') ? [FIXTURES, path.slice(6)] : [UI, path.slice(1) || 'index.html'];
  const full = normalize(join(root, rest));
  return full.startsWith(root + '/') ? full : null;
}

export async function servePage() {
  const server = createServer(async (req, res) => {
    const file = fileFor(req.url);
    try {
      if (!file) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, close: () => new Promise((ok) => server.close(ok)) };
}

const BRIDGE = resolve(here, '../../apps/desktop/src/main/bridge.js');
const SHIM = resolve(FIXTURES, 'bridge_shim.js');

// The page itself, with the shell's bridge script over stand-in transports.
// `setup` (a function, with `arg`) runs in the page before any page script,
// so it can fill window.__shim.answers for the first commands.
// `drawChangedAreas` sets the bridge's switch as the program does when the
// view repaints in shared memory.
export async function launchApp(origin, { colorScheme = 'light', setup = null, arg = null, viewport,
  drawChangedAreas = false } = {}) {
  const init = [await readFile(SHIM, 'utf8')];
  if (setup) init.push(`(${setup.toString()})(${JSON.stringify(arg)});`);
  const bridge = await readFile(BRIDGE, 'utf8');
  init.push(drawChangedAreas
    ? bridge.replace('const drawChangedAreas = false;', 'const drawChangedAreas = true;') : bridge);
  return launchPage(`${origin}/index.html`, { colorScheme, init, viewport });
}

export async function launchPage(url, { colorScheme = 'light', init = [], viewport } = {}) {
  const profile = await mkdtemp(join(tmpdir(), 'pemvo-page-'));
  // A fresh profile folder for every run.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    colorScheme,
    ...(viewport ? { viewport } : {}),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  for (const script of init) await page.addInitScript({ content: script });
  await page.goto(url);
  const browser = {
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
  return { browser, page, errors };
}
