// Real H.264, AV1 and Opus packets, made by the host's own encoders
// (page_media_tool), decoded and drawn or played by the page in Chromium;
// the packet rules and the statistics line; light and dark screenshots.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import {
  PEER, SETTINGS, calls, clearCalls, connect, connected, inputs, open, push, text, until,
} from './app_helpers.mjs';

let media;
before(() => {
  const tool = process.env.PEMVO_PAGE_MEDIA_TOOL;
  assert.ok(tool, 'PEMVO_PAGE_MEDIA_TOOL names the packet tool');
  media = JSON.parse(execFileSync(tool, [], { maxBuffer: 64 << 20 }).toString());
  assert.ok(media.h264.length >= 5 && media.av1.length >= 1 && media.opus.length === 50);
});

const pushVideo = (page, channel, b64) => page.evaluate(([c, b]) => {
  const bytes = Uint8Array.from(atob(b), (ch) => ch.charCodeAt(0));
  window.__shim.push(c, bytes);
}, [channel, b64]);

// Packet header fields and a copy with some of them changed.
function header(b64) {
  const b = Buffer.from(b64, 'base64');
  return { codec: b[0], key: b[1], display: b[2], n: b[3], codecStr: b.subarray(12, 12 + b[3]).toString() };
}
function patched(b64, at, value) {
  const b = Buffer.from(b64, 'base64');
  b[at] = value;
  return b.toString('base64');
}

// Colours at the centres of the four quadrants of the drawn picture.
const pixels = (page) => page.evaluate(() => {
  const c = document.getElementById('screen');
  const g = c.getContext('2d');
  return [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]]
    .map(([fx, fy]) => [...g.getImageData(Math.floor(c.width * fx), Math.floor(c.height * fy), 1, 1).data.slice(0, 3)]);
});
const QUADRANTS = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];
function assertPicture(got, what) {
  for (let i = 0; i < 4; i++) {
    for (let k = 0; k < 3; k++) assert.ok(Math.abs(got[i][k] - QUADRANTS[i][k]) <= 48, `${what}: quadrant ${i} is ${got[i]}`);
  }
}

// Sends the packets; whenever the page asks for a key frame, sends them
// again, as a host does. Returns the number of requests seen.
async function stream(page, channel, packets, drawn) {
  let answered = 0;
  for (const p of packets) await pushVideo(page, channel, p);
  for (let round = 0; round < 20; round++) {
    if (await page.evaluate(drawn)) return answered;
    const asks = (await inputs(page)).filter((c) => c.t === 'refresh_display').length;
    if (asks > answered) {
      answered = asks;
      for (const p of packets) await pushVideo(page, channel, p);
    }
    await page.waitForTimeout(150);
  }
  assert.fail('no picture was drawn');
}

test('H.264 and AV1 key frames drawn; a refused hardware decoder falls back to software', async () => {
  const { browser, page, errors } = await open({ load_settings: SETTINGS, rd_connect: 2 });
  const events = await connected(page, { ...PEER, displays: [{ x: 0, y: 0, width: 320, height: 240, name: 'a' }] });
  const { video } = await page.evaluate(() => window.__shim.channels('rd_connect'));
  const [h264, av1] = [media.h264, media.av1];
  assert.deepEqual([header(h264[0]).codec, header(h264[0]).key, header(h264[1]).key, header(h264[1]).n], [4, 1, 0, 0]);
  assert.match(header(h264[0]).codecStr, /^avc1\./);
  assert.equal(header(av1[0]).codec, 3);
  assert.match(header(av1[0]).codecStr, /^av01\./);
  await clearCalls(page);

  const isDrawn = () => document.getElementById('screen').width === 320 && document.getElementById('overlay').textContent === '';
  await stream(page, video, h264, isDrawn);
  assertPicture(await pixels(page), 'H.264');
  // Without a GPU, Chromium refuses "prefer-hardware": the page asked for a
  // key frame at once and drew it with the software decoder.
  const hardwareRefused = !(await page.evaluate(() => VideoDecoder.isConfigSupported({
    codec: 'avc1.42E01F', hardwareAcceleration: 'prefer-hardware' }).then((r) => r.supported)));
  if (hardwareRefused) {
    assert.ok((await inputs(page)).some((c) => c.t === 'refresh_display' && c.display === 0));
  }
  await until(page, () => /^H\.264 · \d+ fps · /.test(document.getElementById('stats').textContent));

  // AV1 key frame: a new decoder; blank the canvas first to see it draw.
  await page.evaluate(() => {
    const c = document.getElementById('screen');
    c.getContext('2d').clearRect(0, 0, c.width, c.height);
    window.av1Drawn = false;
    const g = c.getContext('2d');
    const draw = g.drawImage.bind(g);
    g.drawImage = (...a) => { window.av1Drawn = true; return draw(...a); };
  });
  await stream(page, video, av1, () => window.av1Drawn === true);
  assertPicture(await pixels(page), 'AV1');
  await until(page, () => document.getElementById('stats').textContent.startsWith('AV1 · '));
  assert.deepEqual(errors, []);
  await push(page, events, { type: 'ended' });
  await browser.close();
});

test('a picture the canvas did not take is drawn again, so a still screen is not left blank', async () => {
  const { browser, page, errors } = await open({ load_settings: SETTINGS, rd_connect: 2 });
  await connected(page, { ...PEER, displays: [{ x: 0, y: 0, width: 320, height: 240, name: 'a' }] });
  const { video } = await page.evaluate(() => window.__shim.channels('rd_connect'));
  // A loaded web view: its first two draws of a video frame leave the canvas untouched.
  await page.evaluate(() => {
    const g = document.getElementById('screen').getContext('2d');
    const draw = g.drawImage.bind(g);
    window.refused = 0;
    g.drawImage = (...a) => {
      if (a[0] instanceof VideoFrame && window.refused < 2) {
        window.refused++;
        return undefined;
      }
      return draw(...a);
    };
  });
  // A still screen sends its key frame and nothing after it.
  const shows = () => {
    const c = document.getElementById('screen');
    return c.width === 320 && c.getContext('2d').getImageData(80, 60, 1, 1).data[3] === 255;
  };
  try {
    await stream(page, video, [media.h264[0]], shows);
    assert.equal(await page.evaluate(() => window.refused), 2);
    assertPicture(await pixels(page), 'H.264 drawn again');
    assert.equal(await text(page, 'overlay'), '');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('where the view repaints by area, only what changed is drawn after the first picture, and the screen shows each whole picture', async () => {
  // A bar crossing the picture 16 pixels a frame.
  const tool = process.env.PEMVO_PAGE_MEDIA_TOOL;
  const moving = JSON.parse(execFileSync(tool, ['320', '240', '8', 'moving']).toString()).h264;
  // As in the program's view when it repaints in shared memory.
  const { browser, page, errors } = await open({ load_settings: SETTINGS, rd_connect: 2 }, { drawChangedAreas: true });
  try {
    await connected(page, { ...PEER, displays: [{ x: 0, y: 0, width: 320, height: 240, name: 'a' }] });
    const { video } = await page.evaluate(() => window.__shim.channels('rd_connect'));
    // What reaches the screen's canvas, and each whole picture as a bare
    // decoder draws it.
    await page.evaluate(async (packets) => {
      const g = document.getElementById('screen').getContext('2d');
      const draw = g.drawImage.bind(g);
      window.areas = [];
      g.drawImage = (...a) => {
        window.areas.push(a.length === 3 ? 'whole' : a.slice(1, 5).join(' '));
        return draw(...a);
      };
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      const bare = c.getContext('2d');
      window.wholePictures = [];
      const dec = new VideoDecoder({
        output: (f) => {
          bare.drawImage(f, 0, 0);
          f.close();
          window.wholePictures.push(bare.getImageData(0, 0, 320, 240).data);
        },
        error: (e) => { window.bareError = String(e); },
      });
      for (const [i, b64] of packets.entries()) {
        const b = Uint8Array.from(atob(b64), (ch) => ch.charCodeAt(0));
        if (i === 0) dec.configure({ codec: new TextDecoder().decode(b.subarray(12, 12 + b[3])), optimizeForLatency: true });
        dec.decode(new EncodedVideoChunk({ type: b[1] ? 'key' : 'delta', timestamp: i, data: b.subarray(12 + b[3]) }));
      }
      await dec.flush();
    }, moving);
    assert.equal(await page.evaluate(() => window.bareError), undefined);
    // One picture at a time: each is on the screen, whole, before the next comes.
    const showsPicture = (i) => page.evaluate((k) => {
      const c = document.getElementById('screen');
      if (c.width !== 320) return false;
      const got = c.getContext('2d').getImageData(0, 0, 320, 240).data;
      const want = window.wholePictures[k];
      let worst = 0;
      for (let j = 0; j < got.length; j++) worst = Math.max(worst, Math.abs(got[j] - want[j]));
      window.worst = worst;
      return worst === 0;
    }, i);
    // The first is sent again when the page asks for a key frame (its
    // hardware decoder refused, as on a machine without a GPU).
    await stream(page, video, [moving[0]], () => document.getElementById('screen').width === 320);
    for (let i = 0; i < moving.length; i++) {
      if (i > 0) await pushVideo(page, video, moving[i]);
      for (let tries = 0; !(await showsPicture(i)); tries++) {
        assert.ok(tries < 100, `picture ${i} is on the screen (greatest difference ${await page.evaluate(() => window.worst)})`);
        await page.waitForTimeout(20);
      }
    }
    // The key frame whole; after it each picture's changed part alone: the
    // bar's old and new place (and, once, what the encoder sharpened),
    // together far less than whole pictures.
    const areas = await page.evaluate(() => window.areas);
    assert.equal(areas[0], 'whole');
    assert.equal(areas.length, moving.length);
    let drawn = 0;
    for (const a of areas.slice(1)) {
      const [, , w, h] = a.split(' ').map(Number);
      assert.ok(w * h > 0 && w * h < 320 * 240, `a part drawn, not ${a}`);
      drawn += w * h;
    }
    assert.ok(drawn < (areas.length - 1) * 320 * 240 / 2, `${areas}`);
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});

test('packet rules: short packets, deltas before a key frame, other displays', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 2 });
  const two = [{ x: 0, y: 0, width: 320, height: 240, name: 'a' }, { x: 320, y: 0, width: 320, height: 240, name: 'b' }];
  await connected(page, { ...PEER, displays: two });
  const { video } = await page.evaluate(() => window.__shim.channels('rd_connect'));
  await clearCalls(page);
  const asks = async () => (await inputs(page)).filter((c) => c.t === 'refresh_display');
  // An 11-byte packet is ignored; a 12-byte delta asks for a key frame.
  await pushVideo(page, video, Buffer.alloc(11).toString('base64'));
  await page.waitForTimeout(100);
  assert.deepEqual(await asks(), []);
  // Deltas before the first key frame: one request a second at most.
  for (let i = 1; i < 5; i++) await pushVideo(page, video, media.h264[i]);
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input'));
  await page.waitForTimeout(100);
  assert.deepEqual(await asks(), [{ t: 'refresh_display', display: 0 }]);
  await page.waitForTimeout(1000);
  await pushVideo(page, video, media.h264[1]);
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length === 2);
  // Two displays, display 0 shown: the picture of display 1 is dropped.
  for (const p of media.h264) await pushVideo(page, video, patched(p, 2, 1));
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => document.getElementById('screen').width), 300);
  assert.equal(await text(page, 'overlay'), '等第一張畫面…');
  await browser.close();
});

test('statistics line rates', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS });
  const cases = [
    [{ codec: 'H.264', frames: 30, bytes: 1500000, rtt: 0 }, 'H.264 · 30 fps · 12.0 Mbps'],
    [{ codec: 'AV1', frames: 1, bytes: 120000, rtt: 0 }, 'AV1 · 1 fps · 960 kbps'],
    [{ codec: 'VP9', frames: 0, bytes: 124938, rtt: 0 }, 'VP9 · 0 fps · 1.0 Mbps'],
    [{ codec: 'VP9', frames: 0, bytes: 124937, rtt: 12.4 }, 'VP9 · 0 fps · 999 kbps · 12 ms'],
    [{ codec: '', frames: 0, bytes: 0, rtt: 0 }, ' · 0 fps · 0 kbps'],
  ];
  const got = await page.evaluate(async (all) => {
    const { statsText } = await import('/app.js');
    return all.map(([s]) => statsText(s));
  }, cases);
  assert.deepEqual(got, cases.map(([, want]) => want));
  await browser.close();
});

test('sound: toggle sent at connect, Opus packets played, off ignores packets, refusal', async () => {
  const { browser, page, errors } = await open({ load_settings: SETTINGS, rd_connect: 6 });
  const events = await connect(page);
  await clearCalls(page);
  // On before the session is connected: nothing is sent until it is.
  await page.click('#b-audio');
  await until(page, () => document.getElementById('b-audio').textContent === '聲音：開');
  assert.deepEqual(await inputs(page), []);
  await push(page, events, { type: 'connected', secure: true, peer: PEER });
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= 2);
  assert.deepEqual((await inputs(page))[0], { t: 'toggle', name: 'disable_audio', on: false });

  // Count what the page schedules and how loud it is.
  await page.evaluate(() => {
    window.played = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when) {
      const d = this.buffer.getChannelData(0);
      window.played.push({ when, peak: d.reduce((m, v) => Math.max(m, Math.abs(v)), 0) });
      return start.call(this, when);
    };
  });
  await push(page, events, { type: 'audio_format', sample_rate: 48000, channels: 2 });
  for (const data of media.opus.slice(0, 10)) await push(page, events, { type: 'audio', data });
  await until(page, () => window.played.length >= 5);
  assert.ok((await page.evaluate(() => Math.max(...window.played.map((p) => p.peak)))) > 0.2, 'the tone is heard');

  // Off: packets are ignored and the toggle goes out.
  await page.click('#b-audio');
  await until(page, () => document.getElementById('b-audio').textContent === '聲音：關');
  const before = await page.evaluate(() => window.played.length);
  for (const data of media.opus.slice(10, 20)) await push(page, events, { type: 'audio', data });
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.played.length), before);
  assert.deepEqual((await inputs(page)).at(-1), { t: 'toggle', name: 'disable_audio', on: true });

  // Another name, or enabled, changes nothing; audio refused turns it off.
  await page.click('#b-audio');
  await until(page, () => document.getElementById('b-audio').textContent === '聲音：開');
  await push(page, events, { type: 'permission', name: 'clipboard', enabled: false });
  await push(page, events, { type: 'permission', name: 'audio', enabled: true });
  await push(page, events, { type: 'rtt', ms: 1 });
  await until(page, () => document.getElementById('stats').textContent.includes('1 ms'));
  assert.equal(await text(page, 'b-audio'), '聲音：開');
  await push(page, events, { type: 'permission', name: 'audio', enabled: false });
  await until(page, () => document.getElementById('b-audio').textContent === '聲音：關');
  assert.equal(await text(page, 'home-msg'), '遠端目前無法提供系統聲音');
  assert.deepEqual(errors, []);
  await browser.close();
});

test('sound schedule: a burst is cut 0.3 s ahead, a pause restarts 40 ms ahead', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS });
  // RemoteAudio on its own, with a context whose clock the test sets.
  const result = await page.evaluate(async (packets) => {
    const { RemoteAudio } = await import('/shared/audio.js');
    let now = 5;
    class HeldClock extends AudioContext {
      get currentTime() { return now; }
    }
    window.AudioContext = HeldClock;
    const starts = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when) {
      starts.push({ when, duration: this.buffer.duration });
      return start.call(this, 0);
    };
    const notices = [];
    const audio = new RemoteAudio(() => {}, (t) => notices.push(t), document.createDocumentFragment());
    await audio.click();
    audio.event({ type: 'audio_format', sample_rate: 48000, channels: 2 });
    const settle = async () => {
      await audio.decoder.flush();
    };
    // One at a time, so that the decoder's backlog never reaches its limit.
    for (const data of packets) {
      audio.event({ type: 'audio', data });
      await settle();
    }
    const burst = starts.splice(0);
    now = 50;
    audio.event({ type: 'audio', data: packets[0] });
    await settle();
    return { burst, later: starts.splice(0), notices };
  }, media.opus.slice(0, 30));
  const { burst, later } = result;
  assert.deepEqual(result.notices, []);
  assert.ok(Math.abs(burst[0].when - 5.04) < 1e-9, `first block at ${burst[0].when}`);
  assert.ok(burst.length < 30, 'blocks beyond 0.3 s are dropped');
  assert.ok(burst.every((b) => b.when <= 5 + 0.3 + 1e-9), JSON.stringify(burst.map((b) => b.when)));
  const last = burst.at(-1);
  assert.ok(last.when + last.duration > 5.3 - 0.001, `the schedule is filled up to the limit: ${JSON.stringify(burst)}`);
  assert.equal(later.length, 1);
  assert.ok(Math.abs(later[0].when - 50.04) < 1e-9, `restart at ${later[0].when}`);
  await browser.close();
});

// Screenshots of the home view against stored ones. Set
// PEMVO_UPDATE_SCREENSHOTS=1 to store new ones after a deliberate change.
const SHOTS = fileURLToPath(new URL('fixtures/', import.meta.url));
test('home view in light and dark', async () => {
  const recent = [{ id: '123456789', name: 'office-pc' }, { id: '987654321', name: '' }];
  for (const scheme of ['light', 'dark']) {
    const { browser, page } = await open({ load_settings: { ...SETTINGS, recent } },
      { colorScheme: scheme, viewport: { width: 800, height: 1100 } });
    await page.evaluate(() => document.activeElement?.blur());
    const shot = await page.screenshot({ fullPage: true, animations: 'disabled', caret: 'hide' });
    const file = `${SHOTS}home-${scheme}.png`;
    if (process.env.PEMVO_UPDATE_SCREENSHOTS === '1') writeFileSync(file, shot);
    const stored = readFileSync(file);
    // Compared pixel by pixel in the page: a few anti-aliased pixels may differ.
    const diff = await page.evaluate(async ([a, b]) => {
      const load = async (b64) => {
        const img = new Image();
        img.src = `data:image/png;base64,${b64}`;
        await img.decode();
        return img;
      };
      const [x, y] = [await load(a), await load(b)];
      if (x.width !== y.width || x.height !== y.height) return { size: [x.width, x.height, y.width, y.height] };
      const px = (img) => {
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        return g.getImageData(0, 0, img.width, img.height).data;
      };
      const [p, q] = [px(x), px(y)];
      let differing = 0;
      for (let i = 0; i < p.length; i += 4) {
        if (Math.abs(p[i] - q[i]) + Math.abs(p[i + 1] - q[i + 1]) + Math.abs(p[i + 2] - q[i + 2]) > 24) differing++;
      }
      return { differing, total: p.length / 4 };
    }, [shot.toString('base64'), stored.toString('base64')]);
    assert.equal(diff.size, undefined, `${scheme}: size ${diff.size}`);
    assert.ok(diff.differing <= diff.total / 1000, `${scheme}: ${diff.differing} pixels differ`);
    await browser.close();
  }
});

test('decoder queue limit and codec string changes', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 2 });
  await page.evaluate(() => {
    window.made = [];
    window.decoded = [];
    window.queue = 0;
    const Real = window.VideoDecoder;
    window.VideoDecoder = class extends Real {
      constructor(init) {
        super(init);
        window.made.push(this);
      }
      configure(config) {
        // Software from the start, so that the first key frame is drawn.
        return super.configure({ ...config, hardwareAcceleration: 'no-preference' });
      }
      get decodeQueueSize() {
        return window.queue;
      }
      decode(chunk) {
        window.decoded.push(chunk.type);
        return super.decode(chunk);
      }
    };
  });
  await connected(page, { ...PEER, displays: [{ x: 0, y: 0, width: 320, height: 240, name: 'a' }] });
  const { video } = await page.evaluate(() => window.__shim.channels('rd_connect'));
  const [key, ...deltas] = media.h264;
  await pushVideo(page, video, key);
  await pushVideo(page, video, deltas[0]);
  await until(page, () => window.decoded.length === 2);
  // Nine chunks waiting: deltas are dropped until the next key frame, which
  // is decoded at once, queue or not.
  await clearCalls(page);
  await page.evaluate(() => { window.queue = 9; });
  await pushVideo(page, video, deltas[1]);
  await page.evaluate(() => { window.queue = 0; });
  await pushVideo(page, video, deltas[2]);
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input'));
  await page.evaluate(() => { window.queue = 9; });
  await pushVideo(page, video, key);
  await page.evaluate(() => { window.queue = 0; });
  await pushVideo(page, video, deltas[0]);
  await until(page, () => window.decoded.length === 4);
  assert.deepEqual(await page.evaluate(() => window.decoded), ['key', 'delta', 'key', 'delta']);
  assert.deepEqual(await inputs(page), [{ t: 'refresh_display', display: 0 }]);
  // The same codec string keeps the decoder; another one replaces it.
  assert.equal(await page.evaluate(() => window.made.length), 1);
  await pushVideo(page, video, media.av1[0]);
  await until(page, () => window.made.length === 2);
  assert.equal(await page.evaluate(() => window.made[0].state), 'closed');
  await browser.close();
});
