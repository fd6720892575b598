// The page's video path against a bare VideoDecoder + drawImage loop, in the
// same Chromium run with the same 1080p H.264 packets (from the host's own
// encoder, a moving bar over the test picture), both fed at 30 frames a
// second through the shell's bridge script over the stand-in channel
// transport. Then the page alone for a long run, watching its JS heap.
//
//   node bench/desktop-page/page_video_bench.mjs <page_media_tool> [seconds=180]
//
// Goals: page fps >= 0.95 x bare fps; page p95 packet-to-draw within 2 ms of
// the bare loop's; JS heap (after a collection) at most 5 MiB above its value
// after 10 s. Uses tests/desktop-page's playwright-core and Debian's Chromium.
import { execFileSync } from 'node:child_process';

import { launchApp, servePage } from '../../tests/desktop-page/page_harness.mjs';

const [tool, secondsArg] = process.argv.slice(2);
if (!tool) {
  console.error('usage: page_video_bench.mjs <page_media_tool> [seconds]');
  process.exit(2);
}
const longRun = Number(secondsArg ?? 180);
const { h264 } = JSON.parse(execFileSync(tool, ['1920', '1080', '300', 'moving'], { maxBuffer: 256 << 20 }).toString());

const server = await servePage();
const { browser, page } = await launchApp(server.origin, {
  viewport: { width: 1920, height: 1200 },
  setup: () => {
    window.__shim.answers.load_settings = { server: 'id.example', recent: [] };
    window.__shim.answers.rd_connect = 1;
  },
});
await page.waitForFunction(() => window.__shim.calls.some((c) => c.cmd === 'autostart_status'));
await page.fill('#peer', '123456789');
await page.click('#go');
await page.waitForFunction(() => window.__shim.calls.some((c) => c.cmd === 'rd_connect'));
const { events, video } = await page.evaluate(() => window.__shim.channels('rd_connect'));
await page.evaluate((ch) => window.__shim.push(ch, {
  type: 'connected', secure: true,
  peer: { hostname: 'bench', current_display: 0, displays: [{ x: 0, y: 0, width: 1920, height: 1080, name: 'a' }] },
}), events);

// Feeds `seconds` of packets at 30 fps into `deliver`, looping the sequence
// with rising times; records packet-to-draw latency by frame time stamp.
await page.evaluate((packets) => {
  window.benchPackets = packets.map((b) => Uint8Array.from(atob(b), (c) => c.charCodeAt(0)));
  window.benchSent = new Map();
  window.benchLatency = [];
  window.benchDrawn = 0;
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (img, ...rest) {
    const sent = window.benchSent.get(img.timestamp);
    if (sent !== undefined) {
      window.benchLatency.push(performance.now() - sent);
      window.benchSent.delete(img.timestamp);
      window.benchDrawn++;
    }
    return draw.call(this, img, ...rest);
  };
  window.benchFeed = (seconds, deliver) => new Promise((done) => {
    const total = seconds * 30;
    const start = performance.now();
    let n = 0;
    // A key-frame request restarts the sequence at its key frame, as a host
    // answers one.
    let shift = 0;
    let asks = window.__shim.calls.filter((c) => c.cmd === 'rd_input' && c.args.input.t === 'refresh_display').length;
    const tick = () => {
      const now = window.__shim.calls.filter((c) => c.cmd === 'rd_input' && c.args.input.t === 'refresh_display').length;
      if (now > asks) {
        asks = now;
        const len = window.benchPackets.length;
        shift = (len - ((n + shift) % len)) % len + shift;
      }
      const due = Math.min(total, Math.floor(((performance.now() - start) * 30) / 1000) + 1);
      for (; n < due; n++) {
        const bytes = window.benchPackets[(n + shift) % window.benchPackets.length].slice();
        const ms = Math.round((n * 1000) / 30);
        new DataView(bytes.buffer).setBigInt64(4, BigInt(ms), true);
        window.benchSent.set(ms * 1000, performance.now());
        deliver(bytes);
      }
      if (n < total) setTimeout(tick, 5);
      else setTimeout(done, 500);
    };
    tick();
  });
}, h264);

async function measure(mode, seconds) {
  return page.evaluate(async ([m, s, ch]) => {
    window.benchLatency = [];
    window.benchDrawn = 0;
    window.benchSent.clear();
    let deliver;
    if (m === 'page') {
      deliver = (bytes) => window.__shim.push(ch, bytes);
    } else {
      // The anchor: its own channel over the same transport, one decoder,
      // every frame drawn and closed.
      const channel = new window.pemvo.Channel();
      await window.pemvo.invoke('bench_channel', { channel });
      const canvas = document.createElement('canvas');
      canvas.width = 1920;
      canvas.height = 1080;
      const g = canvas.getContext('2d', { alpha: false, desynchronized: true });
      const dec = new VideoDecoder({ output: (f) => { g.drawImage(f, 0, 0); f.close(); }, error: (e) => console.error(e) });
      let configured = false;
      channel.onmessage = (buf) => {
        const b = new Uint8Array(buf);
        const n = b[3];
        if (!configured) {
          dec.configure({ codec: new TextDecoder().decode(b.subarray(12, 12 + n)), optimizeForLatency: true });
          configured = true;
        }
        const ts = Number(new DataView(b.buffer, b.byteOffset).getBigInt64(4, true)) * 1000;
        dec.decode(new EncodedVideoChunk({ type: b[1] ? 'key' : 'delta', timestamp: ts, data: b.subarray(12 + n) }));
      };
      const { channel: id } = window.__shim.channels('bench_channel');
      deliver = (bytes) => window.__shim.push(id, bytes);
    }
    const t0 = performance.now();
    await window.benchFeed(s, deliver);
    const elapsed = (performance.now() - t0) / 1000;
    const lat = [...window.benchLatency].sort((a, b) => a - b);
    return { fps: window.benchDrawn / elapsed, p95: lat[Math.floor(lat.length * 0.95)] ?? NaN, drawn: window.benchDrawn };
  }, [mode, seconds, video]);
}

const bare = await measure('bare', 20);
const ours = await measure('page', 20);
console.log(`bare loop: ${bare.fps.toFixed(2)} fps, p95 ${bare.p95.toFixed(2)} ms (${bare.drawn} frames)`);
console.log(`page:      ${ours.fps.toFixed(2)} fps, p95 ${ours.p95.toFixed(2)} ms (${ours.drawn} frames)`);
console.log(`fps ratio page / bare: ${(ours.fps / bare.fps).toFixed(3)} (goal >= 0.95); ` +
  `p95 difference ${(ours.p95 - bare.p95).toFixed(2)} ms (goal <= 2)`);

// The long run: JS heap after 10 s and at the end, each after a collection.
const cdp = await page.context().newCDPSession(page);
await cdp.send('Performance.enable');
const heap = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'JSHeapUsedSize').value;
};
const run = measure('page', longRun);
await new Promise((ok) => setTimeout(ok, 10000));
const at10 = await heap();
await run;
const atEnd = await heap();
console.log(`JS heap: ${(at10 / 1048576).toFixed(2)} MiB after 10 s, ${(atEnd / 1048576).toFixed(2)} MiB after ${longRun} s; ` +
  `growth ${((atEnd - at10) / 1048576).toFixed(2)} MiB (goal <= 5)`);
await browser.close();
await server.close();
