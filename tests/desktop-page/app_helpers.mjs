// Shared steps of the page tests: a fresh page over the stand-in bridge,
// the recorded commands, and a session brought up by events.
import { before, after } from 'node:test';

import { launchApp, servePage } from './page_harness.mjs';

let server;
before(async () => {
  server = await servePage();
});
after(async () => {
  await server?.close();
});

// A fresh page; `answers` fills the stand-in's command table before the
// page's first command (functions are written as source text).
export async function open(answers = {}, options = {}) {
  const app = await launchApp(server.origin, {
    ...options,
    arg: answers,
    setup: (a) => {
      for (const [cmd, v] of Object.entries(a)) {
        // eslint-disable-next-line no-eval
        window.__shim.answers[cmd] = typeof v === 'string' && v.startsWith('=>') ? (0, eval)(`(args) ${v}`) : v;
      }
    },
  });
  await app.page.waitForFunction(() => window.__shim.calls.some((c) => c.cmd === 'autostart_status'));
  return app;
}

export const calls = (page, cmd) => page.evaluate((c) => window.__shim.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
export const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).open, id);
export const push = (page, channel, message) => page.evaluate(([c, m]) => window.__shim.push(c, m), [channel, message]);
export const clearCalls = (page) => page.evaluate(() => { window.__shim.calls.length = 0; });
export const inputs = async (page) => (await calls(page, 'rd_input')).map((a) => a.input);

export const SETTINGS = { server: 'id.example', relay: '', key: '', force_relay: false, recent: [] };
export const PEER = {
  hostname: 'host-a', username: 'ann', platform: 'Linux', version: '1', current_display: 0,
  displays: [{ x: 0, y: 0, width: 1920, height: 1080, name: 'a' }],
};

// Submits the connect card and returns the events channel of rd_connect.
export async function connect(page, id = '123456789') {
  const before = (await calls(page, 'rd_connect')).length;
  await page.fill('#peer', id);
  await page.click('#go');
  await page.waitForFunction((n) => window.__shim.calls.filter((c) => c.cmd === 'rd_connect').length > n, before);
  const { events } = await page.evaluate(() => window.__shim.channels('rd_connect'));
  return events;
}

export async function connected(page, peer = PEER, extra = {}) {
  const events = await connect(page);
  await page.waitForFunction(() => !document.getElementById('session').hidden);
  await push(page, events, { type: 'connected', secure: true, peer, ...extra });
  await page.waitForFunction(() => document.getElementById('secure').textContent !== '');
  return events;
}

export async function until(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 5000 });
}

