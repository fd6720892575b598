// The page: home view, session flow, video, and the input and file glue.
// It reaches the program only through the bridge (window.pemvo). Text that
// comes from a host, the server or a file system enters the document as
// text, never as markup.
import {
  HeldKeys, WheelAccumulator, chordedChange, isModifierScancode, lockModes, modifierFixes, mouseModifiers,
  scancodeForCode, BUTTON_BIT, MOUSE,
} from './shared/input.js';
import { RemoteFiles, streamUpload } from './shared/files.js';
import { RemoteAudio } from './shared/audio.js';
import { changedArea, pictureLayout, sameLayout } from './shared/changed_area.js';

const $ = (id) => document.getElementById(id);
const invoke = (command, args) => window.pemvo.invoke(command, args);
const errorText = (e) => (typeof e === 'string' ? e : e?.message ?? String(e));
const WHITE_SPACE = /\s/gu;

// ---------------------------------------------------------------------------
// Home view

const settings = { server: '', relay: '', key: '', force_relay: false, recent: [] };

export function groupId(id) {
  return String(id).replace(/(\d{3})(?=\d)/g, '$1 ');
}

export function notify(text) {
  $('files-progress').textContent = text;
  $('home-msg').textContent = text;
}

function saveSettings() {
  settings.server = $('server').value.trim();
  settings.relay = $('relay').value.trim();
  settings.key = $('key').value.trim();
  settings.api_url = $('api-url').value.trim();
  settings.force_relay = $('force-relay').checked;
  settings.clipboard = $('clipboard-sync').checked;
  invoke('save_settings', { settings }).catch(() => {});
}

function remember(id, name) {
  settings.recent = [{ id, name }, ...(settings.recent ?? []).filter((r) => r.id !== id)].slice(0, 20);
  saveSettings();
  renderRecent();
}

function pickPeer(id) {
  $('peer').value = id;
  $('password').focus();
}

function entryButton(text, small, onClick) {
  const li = document.createElement('li');
  const b = document.createElement('button');
  b.type = 'button';
  b.append(document.createTextNode(text));
  if (small !== null) {
    const s = document.createElement('small');
    s.textContent = small;
    b.append(s);
  }
  b.addEventListener('click', onClick);
  li.append(b);
  return li;
}

function renderRecent() {
  const list = settings.recent ?? [];
  $('recent').replaceChildren(...list.map((r) => entryButton(r.name || r.id, groupId(r.id), () => pickPeer(r.id))));
  $('recent-card').hidden = list.length === 0;
}

async function loadSettings() {
  try {
    const loaded = await invoke('load_settings');
    if (loaded && typeof loaded === 'object') Object.assign(settings, loaded);
  } catch {
    // the defaults stay
  }
  $('server').value = settings.server ?? '';
  $('relay').value = settings.relay ?? '';
  $('key').value = settings.key ?? '';
  $('force-relay').checked = !!settings.force_relay;
  $('api-url').value = settings.api_url || '';
  $('clipboard-sync').checked = settings.clipboard !== false;
  let autostart = false;
  try {
    autostart = (await invoke('autostart_status')) === true;
  } catch {
    // counts as off
  }
  $('autostart').checked = autostart;
  if (!settings.server) $('adv').open = true;
  renderRecent();
}

function showHome() {
  $('session').hidden = true;
  $('home').hidden = false;
}

$('connect').addEventListener('submit', async (e) => {
  e.preventDefault();
  const id = $('peer').value.replace(WHITE_SPACE, '');
  if (!/^\d{6,12}$/.test(id)) {
    $('home-msg').textContent = 'ID 是 9 位數字，就是遠端 pemvo-agent 畫面上顯示的號碼。';
    return;
  }
  saveSettings();
  if (!settings.server) {
    $('adv').open = true;
    $('home-msg').textContent = '先填 ID 伺服器（pemvo 管理網頁「遠端桌面」頁上有）。';
    return;
  }
  $('home-msg').textContent = '';
  $('go').disabled = true;
  try {
    await start(id, $('password').value);
  } catch (err) {
    showHome();
    $('home-msg').textContent = errorText(err);
    $('go').disabled = false;
  }
});

$('autostart').addEventListener('change', async () => {
  const box = $('autostart');
  try {
    await invoke('autostart_set', { enabled: box.checked });
  } catch (err) {
    box.checked = !box.checked;
    $('account-message').textContent = errorText(err);
  }
});

async function loadDevices() {
  $('account-message').textContent = '載入通訊錄…';
  const devices = await invoke('account_devices');
  $('devices').replaceChildren(...devices.map((d) => entryButton(
    `${d.name || d.id} · ${d.id} · ${d.book}`, null, () => pickPeer(d.id))));
  $('account-message').textContent = `${devices.length} 台裝置。點裝置後輸入遠端密碼即可連線。`;
}

$('account-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const base = $('api-url').value.trim();
  saveSettings();
  let secret = '';
  let code = '';
  try {
    for (let round = 0; round < 4; round++) {
      const answer = await invoke('account_login', {
        base, username: $('account-name').value, password: $('account-password').value, secret, code,
      });
      if (answer && answer.type === 'email_check') {
        secret = answer.secret ?? '';
        code = prompt('輸入 pemvo 帳號的兩步驟驗證碼') ?? '';
        if (!code) return;
        continue;
      }
      $('account-password').value = '';
      $('account-actions').hidden = false;
      $('account-form').hidden = true;
      await loadDevices();
      return;
    }
  } catch (err) {
    $('account-message').textContent = errorText(err);
  }
});

$('devices-refresh').addEventListener('click', () => {
  loadDevices().catch((err) => {
    $('account-message').textContent = errorText(err);
  });
});

$('account-logout').addEventListener('click', async () => {
  try {
    await invoke('account_logout');
  } catch (err) {
    $('account-message').textContent = errorText(err);
  }
  $('devices').replaceChildren();
  $('account-form').hidden = false;
  $('account-actions').hidden = true;
});

// ---------------------------------------------------------------------------
// Session flow

let session = null;          // { id, peer, password }
let connected = false;
let peerInfo = null;
let shown = 0;
let lastClipboard = '';
let events = null;           // the events channel of the latest start

export const ERRORS = {
  id_not_exist: '這個 ID 不存在（確認對方的 ID、或對方登記的是不是同一台伺服器）。',
  offline: '對方不在線上。',
  key_mismatch: 'Key 不對：跟伺服器的公鑰不一致。',
  no_server: '沒有設定 ID 伺服器。',
  rendezvous_connect: '連不到 ID 伺服器。',
  rendezvous_timeout: 'ID 伺服器沒有回應。',
  relay_connect: '連不到中繼伺服器。',
  relay_refused: '中繼伺服器拒絕了這條連線。',
};
const ROUTES = { lan: '同網段直連', direct: '直連', relay: '經中繼' };

function overlay(text) {
  $('overlay').textContent = text;
}

function send(...commands) {
  if (!session || !connected) return;
  const { id } = session;
  for (const input of commands) invoke('rd_input', { id, input }).catch(() => {});
}

function setBadge(el, text, tip = '') {
  el.textContent = text;
  el.title = tip;
}

function closeDialogs() {
  for (const d of document.querySelectorAll('dialog[open]')) d.close();
}

async function start(peer, password) {
  const ev = new window.pemvo.Channel();
  const video = new window.pemvo.Channel();
  let waiting = [];
  events = ev;
  // Messages of a channel that a later start replaced belong to a session
  // that is gone; they must not act on the new one.
  ev.onmessage = (m) => {
    if (events !== ev) return;
    if (waiting) waiting.push(m);
    else onEvent(m);
  };
  video.onmessage = (m) => {
    if (events === ev) onVideo(m);
  };
  const flags = await probe();
  connected = false;
  peerInfo = null;
  shown = 0;
  overlay('連線中…');
  $('title').textContent = groupId(peer);
  setBadge($('route'), '', $('route').title);
  setBadge($('secure'), '');
  $('home').hidden = true;
  $('session').hidden = false;
  const opts = {
    server: settings.server, relay: settings.relay, key: settings.key, force_relay: !!settings.force_relay,
    peer_id: peer, password, ...flags,
  };
  const id = await invoke('rd_connect', { opts, events: ev, video });
  session = { id, peer, password };
  const queued = waiting;
  waiting = null;
  for (const m of queued) onEvent(m);
}

function hangup(message = '') {
  upload = null;
  files.disconnect();
  audio.disconnect();
  invoke('file_cancel').catch(() => {});
  if (session) invoke('rd_close', { id: session.id }).catch(() => {});
  session = null;
  connected = false;
  closeDecoder();
  held.releaseAll();
  closeDialogs();
  showHome();
  $('go').disabled = false;
  $('home-msg').textContent = message;
  $('peer').focus();
}

function renderDisplays() {
  const select = $('display');
  const displays = peerInfo?.displays ?? [];
  select.replaceChildren(...displays.map((d, i) => {
    const o = document.createElement('option');
    o.value = String(i);
    o.textContent = `螢幕 ${i + 1}（${d.width}×${d.height}）`;
    o.selected = i === shown;
    return o;
  }));
  select.hidden = displays.length < 2;
}

function onConnected(ev) {
  connected = true;
  audio.connected();
  send({ t: 'toggle', name: 'disable_clipboard', on: !$('clipboard-sync').checked });
  peerInfo = ev.peer ?? { displays: [] };
  shown = Math.max(0, peerInfo.current_display ?? 0);
  closeDialogs();
  if (ev.secure) setBadge($('secure'), '🔒 端對端加密', '驗證過伺服器簽的對方公鑰');
  else setBadge($('secure'), '⚠ 未加密', '沒驗證到對方的公鑰（Key 沒填或不對）：連線沒有加密');
  const typed = session?.peer ?? '';
  $('title').textContent = `${peerInfo.hostname || typed}（${groupId(typed)}）`;
  remember(typed, peerInfo.hostname ?? '');
  renderDisplays();
  overlay((peerInfo.displays ?? []).length ? '等第一張畫面…' : '對方沒有可以看的螢幕');
  $('screen').focus();
}

function onEvent(ev) {
  if (!ev || typeof ev !== 'object') return;
  const type = ev.type;
  if (type === 'permission') audio.event(ev);
  if (type === 'file') {
    queueFileEvent(ev.event ?? {});
    return;
  }
  if (type === 'audio_format' || type === 'audio') {
    audio.event(ev);
    return;
  }
  if (type === 'clipboard' && $('clipboard-sync').checked) {
    lastClipboard = ev.text;
    invoke('clipboard_write', { text: ev.text }).catch((err) => notify(errorText(err)));
    return;
  }
  switch (type) {
    case 'route':
      $('route').textContent = ROUTES[ev.route] ?? String(ev.route);
      overlay('登入中…');
      break;
    case 'need_password':
      $('pw-why').textContent = ev.message && ev.message !== 'Empty Password'
        ? `密碼不對（${ev.message}），再輸入一次。` : '要輸入對方的密碼。';
      $('pw-input').value = '';
      if (!$('pw-dlg').open) $('pw-dlg').showModal();
      break;
    case 'waiting_accept':
      overlay(ev.click_only ? '等對方在畫面上按「接受」…' : '等對方按「接受」，或輸入密碼…');
      if (!ev.click_only && !$('pw-dlg').open) {
        $('pw-why').textContent = '對方可以按接受，也可以輸入密碼。';
        $('pw-dlg').showModal();
      }
      break;
    case 'need2fa':
      $('tfa-why').textContent = ev.wrong ? '驗證碼錯誤，再輸入一次。' : '對方開了兩步驟驗證：輸入對方驗證器 App 上的 6 位數。';
      $('tfa-trust-wrap').hidden = ev.trust !== true;
      $('tfa-input').value = '';
      if (!$('tfa-dlg').open) $('tfa-dlg').showModal();
      break;
    case 'connected':
      onConnected(ev);
      break;
    case 'displays':
      if (peerInfo) {
        peerInfo.displays = ev.displays ?? [];
        renderDisplays();
      }
      break;
    case 'switch_display':
      if (ev.display !== shown) {
        shown = ev.display;
        renderDisplays();
        closeDecoder();
      }
      break;
    case 'rtt':
      stats.rtt = ev.ms ?? 0;
      break;
    case 'login_error':
      hangup(`登入失敗：${ev.message}`);
      break;
    case 'msgbox':
      if (/error/i.test(String(ev.msgtype))) overlay(`${ev.title}：${ev.text}`);
      break;
    case 'closed':
      hangup(ev.reason ? `連線結束：${ev.reason}` : '連線結束');
      break;
    case 'ended':
      if (session) hangup(ev.code ? ERRORS[ev.code] ?? ev.error : '連線結束');
      break;
    default:
      break;
  }
}

$('hangup').addEventListener('click', () => hangup());
$('cad').addEventListener('click', () => send({ t: 'ctrl_alt_del' }));
$('quality').addEventListener('change', () => send({ t: 'quality', level: $('quality').value }));
$('display').addEventListener('change', () => {
  shown = Number($('display').value);
  closeDecoder();
  send({ t: 'displays', set: [shown] });
});

$('pw-form').addEventListener('submit', () => {
  const password = $('pw-input').value;
  if (!password || !session) return;
  overlay('登入中…');
  invoke('rd_input', { id: session.id, input: { t: 'login', password } }).catch(() => {});
});
$('pw-cancel').addEventListener('click', () => {
  $('pw-dlg').close();
  hangup('沒有登入。');
});
$('tfa-form').addEventListener('submit', () => {
  if (!session) return;
  overlay('驗證中…');
  const input = { t: '2fa', code: $('tfa-input').value, trust: $('tfa-trust').checked };
  invoke('rd_input', { id: session.id, input }).catch(() => {});
});
$('tfa-cancel').addEventListener('click', () => {
  $('tfa-dlg').close();
  hangup('沒有完成兩步驟驗證。');
});

$('clipboard-sync').addEventListener('change', () => {
  saveSettings();
  send({ t: 'toggle', name: 'disable_clipboard', on: !$('clipboard-sync').checked });
});

// A read still waiting on the clipboard's owner: the next poll is skipped.
let clipboardReading = false;
setInterval(async () => {
  if (clipboardReading || !session || !connected || !document.hasFocus() || !$('clipboard-sync').checked) return;
  const current = session;
  let text = '';
  clipboardReading = true;
  try {
    text = await invoke('clipboard_read');
  } catch {
    text = '';
  } finally {
    clipboardReading = false;
  }
  if (session !== current || !connected || typeof text !== 'string' || !text || text === lastClipboard) return;
  send({ t: 'clipboard', text });
  lastClipboard = text;
}, 800);

// ---------------------------------------------------------------------------
// Video

const CODEC_NAME = { 1: 'VP9', 2: 'VP8', 3: 'AV1', 4: 'H.264', 5: 'H.265' };
const KEY_ASK_MS = 1000;
const MAX_DECODE_QUEUE = 8;
const REDRAW_MS = 50;

const screen = $('screen');
// Not opaque: a pixel the draw should have covered reads back clear when the
// draw did not take (see paint).
const ctx = screen.getContext('2d', { desynchronized: true });
let decoder = null;        // { codecStr, needKey, dec }
// The decoder's latest picture until the canvas has taken it, and the timer
// of the next try.
let undrawn = null;
let redraw = 0;
let painting = false;
// The picture the canvas shows, as { picture, planes } (null when not
// known: nothing drawn yet, a picture not compared, or a draw that did not
// take), and a second buffer to copy the next one into. Where the program
// says the view repaints at a cost that grows with the area, only the area
// where they differ is drawn: see shared/changed_area.js.
let onScreen = null;
let spare = null;
let comparing = window.pemvo.drawChangedAreas === true;
// Whole pictures are drawn here first when only a part goes to the screen.
let stage = null;
let lastKeyAsk = 0;
const stats = { frames: 0, bytes: 0, codec: '', rtt: 0 };
// Codec strings whose hardware decoder was refused: software from then on.
const noHardware = new Set();

export async function probe() {
  const ask = async (codec) => {
    try {
      const r = await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true });
      return r.supported === true;
    } catch {
      return false;
    }
  };
  const h264 = await ask('avc1.42E01F');
  const vp9 = await ask('vp09.00.10.08');
  const av1 = await ask('av01.0.04M.08');
  return { h264, vp9, av1 };
}

function dropUndrawn() {
  clearTimeout(redraw);
  redraw = 0;
  undrawn?.close();
  undrawn = null;
}

// The planes of `frame` in `picture`'s layout, or null when they cannot be
// had (the whole picture is drawn then).
async function planesOf(frame, picture) {
  const buffer = spare?.length === picture.size ? spare : new Uint8Array(picture.size);
  spare = null;
  try {
    await frame.copyTo(buffer, { layout: picture.layout });
    return buffer;
  } catch {
    // A web view that cannot copy a picture it still holds never will:
    // whole pictures from then on. (A picture closed meanwhile says nothing.)
    if (frame.format !== null) comparing = false;
    return null;
  }
}

// Draws `area` of `frame` to the screen; false when the picture was not
// turned into pixels (a decoded picture is opaque: a pixel cleared first and
// still clear means nothing was drawn).
function drawArea(frame, area) {
  const whole = area.w === screen.width && area.h === screen.height;
  let g = ctx;
  if (!whole) {
    if (stage?.width !== screen.width || stage?.height !== screen.height) {
      stage = document.createElement('canvas');
      stage.width = screen.width;
      stage.height = screen.height;
    }
    g = stage.getContext('2d');
  }
  g.clearRect(area.x, area.y, 1, 1);
  g.drawImage(frame, 0, 0);
  if (g.getImageData(area.x, area.y, 1, 1).data[3] === 0) return false;
  if (!whole) ctx.drawImage(stage, area.x, area.y, area.w, area.h, area.x, area.y, area.w, area.h);
  return true;
}

// Draws the latest picture, and each newer one that came meanwhile. A loaded
// web view can give up turning a video frame into pixels and draw nothing at
// all; on a still screen no later frame would cover that, so the same
// picture is drawn again until it shows, unless a newer one replaces it
// first.
async function paint() {
  redraw = 0;
  if (painting) return;
  painting = true;
  try {
    while (undrawn) {
      const frame = undrawn;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      if (screen.width !== w || screen.height !== h) {
        screen.width = w;
        screen.height = h;
        onScreen = null;
      }
      const rect = frame.visibleRect;
      const picture = comparing && rect?.width === w && rect?.height === h ? pictureLayout(frame.format, w, h) : null;
      const planes = picture ? await planesOf(frame, picture) : null;
      // Replaced (and closed) while its planes were copied: on to the newer one.
      if (undrawn !== frame) {
        spare = planes;
        continue;
      }
      let area = { x: 0, y: 0, w, h };
      if (planes && onScreen && sameLayout(onScreen.picture, picture)) {
        area = changedArea(planes, onScreen.planes, picture);
      }
      if (area && !drawArea(frame, area)) {
        // A whole draw cleared a pixel of the screen first: the next is whole too.
        onScreen = null;
        spare = planes;
        redraw = setTimeout(paint, REDRAW_MS);
        return;
      }
      spare = onScreen?.planes ?? null;
      onScreen = planes ? { picture, planes } : null;
      undrawn = null;
      frame.close();
      stats.frames++;
      if ($('overlay').textContent) overlay('');
    }
  } finally {
    painting = false;
  }
}

function show(frame) {
  dropUndrawn();
  undrawn = frame;
  paint();
}

function closeDecoder() {
  dropUndrawn();
  // The next decoder's first picture is drawn whole.
  onScreen = null;
  if (decoder) {
    try {
      decoder.dec.close();
    } catch {
      // already closed
    }
  }
  decoder = null;
}

function askKey(now = performance.now()) {
  if (lastKeyAsk !== 0 && now - lastKeyAsk < KEY_ASK_MS) return;
  lastKeyAsk = now;
  send({ t: 'refresh_display', display: shown });
}

function makeDecoder(codecStr) {
  const record = { codecStr, needKey: true, dec: null, drew: false };
  record.dec = new VideoDecoder({
    output: (frame) => {
      record.drew = true;
      show(frame);
    },
    error: (err) => {
      if (decoder === record) decoder = null;
      // A hardware decoder refused (NotSupportedError; some engines report
      // the refused configuration as another error before any picture):
      // software for this codec string for the rest of the page's life, and
      // a key frame at once to start it. Otherwise a machine without one
      // would never show a picture.
      if (hardware && (err?.name === 'NotSupportedError' || !record.drew)) {
        noHardware.add(codecStr);
        lastKeyAsk = 0;
      }
      askKey();
    },
  });
  const hardware = !noHardware.has(codecStr);
  record.dec.configure({
    codec: codecStr,
    optimizeForLatency: true,
    hardwareAcceleration: hardware ? 'prefer-hardware' : 'no-preference',
  });
  return record;
}

function onVideo(message) {
  const bytes = message instanceof Uint8Array ? message : new Uint8Array(message);
  if (bytes.length < 12) return;
  const codec = bytes[0];
  const key = bytes[1] !== 0;
  const display = bytes[2];
  const n = bytes[3];
  if (display !== shown && (peerInfo?.displays?.length ?? 0) > 1) return;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const pts = Number(view.getBigInt64(4, true));
  const codecStr = n ? new TextDecoder().decode(bytes.subarray(12, 12 + n)) : '';
  const data = bytes.subarray(12 + n);
  stats.bytes += data.length;
  if (key) {
    if (!decoder || decoder.codecStr !== codecStr || decoder.dec.state === 'closed') {
      closeDecoder();
      decoder = makeDecoder(codecStr);
    }
    decoder.needKey = false;
    stats.codec = CODEC_NAME[codec] ?? '';
  }
  if (!decoder || decoder.needKey || decoder.dec.state !== 'configured') {
    askKey();
    return;
  }
  if (!key && decoder.dec.decodeQueueSize > MAX_DECODE_QUEUE) {
    decoder.needKey = true;
    askKey();
    return;
  }
  decoder.dec.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp: Math.round(pts * 1000), data }));
}

// The statistics line for one second's counters.
export function statsText({ codec, frames, bytes, rtt }) {
  const kbps = Math.round((bytes * 8) / 1000);
  const rate = kbps < 1000 ? `${kbps} kbps` : `${(kbps / 1000).toFixed(1)} Mbps`;
  return `${codec} · ${frames} fps · ${rate}${rtt ? ` · ${Math.round(rtt)} ms` : ''}`;
}

setInterval(() => {
  if (!connected) {
    $('stats').textContent = '';
    return;
  }
  $('stats').textContent = statsText(stats);
  stats.frames = 0;
  stats.bytes = 0;
}, 1000);

// ---------------------------------------------------------------------------
// Mouse and keyboard

const held = new HeldKeys();
const wheel = new WheelAccumulator();
let locks = { caps: false, num: false };
let pendingMove = null;
let moveFrame = false;

function toRemote(e) {
  const r = screen.getBoundingClientRect();
  if (!r.width || !r.height || !screen.width) return null;
  const clamp = (v, max) => Math.min(Math.max(v, 0), max - 1);
  const px = clamp(((e.clientX - r.left) * screen.width) / r.width, screen.width);
  const py = clamp(((e.clientY - r.top) * screen.height) / r.height, screen.height);
  const d = peerInfo?.displays?.[shown];
  if (!d || !d.width) return { x: Math.round(px), y: Math.round(py) };
  return {
    x: Math.round(d.x + (px * d.width) / screen.width),
    y: Math.round(d.y + (py * d.height) / screen.height),
  };
}

function flushMove() {
  if (!pendingMove) return;
  const { pos, mods } = pendingMove;
  pendingMove = null;
  send({ t: 'mouse', mask: MOUSE.MOVE, x: pos.x, y: pos.y, ...mods });
}

function onPointer(e, kind) {
  const pos = toRemote(e);
  if (!pos) return;
  const mods = mouseModifiers(e);
  let change = kind;
  if (kind === 'move') {
    change = chordedChange(e.button, e.buttons);
    if (!change) {
      pendingMove = { pos, mods };
      if (!moveFrame) {
        moveFrame = true;
        requestAnimationFrame(() => {
          moveFrame = false;
          flushMove();
        });
      }
      return;
    }
  }
  if (!Number.isInteger(e.button) || e.button < 0 || e.button > 4) return;
  if (kind === 'down') {
    screen.focus();
    try {
      screen.setPointerCapture(e.pointerId);
    } catch {
      // a synthetic or finished pointer
    }
  }
  e.preventDefault();
  pendingMove = { pos, mods };
  flushMove();
  const mask = (change === 'down' ? MOUSE.DOWN : MOUSE.UP) | (BUTTON_BIT[e.button] << 3);
  send({ t: 'mouse', mask, x: pos.x, y: pos.y, ...mods });
}

screen.addEventListener('pointerdown', (e) => onPointer(e, 'down'));
screen.addEventListener('pointerup', (e) => onPointer(e, 'up'));
screen.addEventListener('pointermove', (e) => onPointer(e, 'move'));
screen.addEventListener('contextmenu', (e) => e.preventDefault());
screen.addEventListener('wheel', (e) => {
  e.preventDefault();
  const { x, y } = wheel.push(e);
  if (x || y) send({ t: 'mouse', mask: MOUSE.WHEEL, x, y });
}, { passive: false });

function sendKey(scancode, down) {
  held.update(scancode, down);
  send({ t: 'key', down, scancode, caps: locks.caps, num: locks.num });
}

function onKey(e, down) {
  if (!session || !connected || document.querySelector('dialog[open]')) return;
  e.preventDefault();
  e.stopPropagation();
  locks = lockModes(e);
  const sc = scancodeForCode(e.code);
  if (sc === null) return;
  if (down && !isModifierScancode(sc)) {
    for (const fix of modifierFixes(held, e)) sendKey(fix.scancode, fix.down);
  }
  sendKey(sc, down);
}

function releaseKeys() {
  for (const k of held.releaseAll()) send({ t: 'key', down: k.down, scancode: k.scancode, caps: locks.caps, num: locks.num });
}

screen.addEventListener('keydown', (e) => onKey(e, true));
screen.addEventListener('keyup', (e) => onKey(e, false));
screen.addEventListener('blur', releaseKeys);
window.addEventListener('blur', releaseKeys);

// ---------------------------------------------------------------------------
// File transfer glue

let upload = null;             // { msg, sessionId }
let fileChain = Promise.resolve();

const files = new RemoteFiles((m) => filesMessage(m), notify, () => {});
const audio = new RemoteAudio(send, notify);

function failTransfer(err) {
  files.cancel();
  notify(errorText(err));
}

async function forward(list) {
  if (!session || !connected) {
    notify('請先連線');
    return;
  }
  const sid = session.id;
  for (const text of list) {
    const c = JSON.parse(text);
    if (c.op === 'download') {
      const job = files.job;
      const chosen = await invoke('file_open', { id: c.id, name: job?.name ?? '' });
      if (chosen !== true) {
        files.cancel();
        return;
      }
      if (files.job !== job || !session || session.id !== sid || !connected) {
        invoke('file_cancel').catch(() => {});
        return;
      }
    }
    await invoke('rd_input', { id: sid, input: c });
  }
}

function filesMessage(m) {
  switch (m.t) {
    case 'cmd':
      forward(m.list).catch(failTransfer);
      break;
    case 'upload':
      if (!session || !connected) {
        notify('請先連線');
        return;
      }
      upload = { msg: m, sessionId: session.id };
      invoke('rd_input', {
        id: session.id, input: { t: 'files', op: 'upload', id: m.id, path: m.path, name: m.file.name, size: m.file.size },
      }).catch(failTransfer);
      break;
    case 'cancel-file':
      upload = null;
      invoke('file_cancel').catch(() => {});
      send({ t: 'files', op: 'cancel', id: m.id });
      break;
    default:
      break;
  }
}

function startUpload(current) {
  streamUpload(current.msg.file, current.msg.id, {
    stillCurrent: () => upload === current && session?.id === current.sessionId,
    sendChunk: (input) => invoke('rd_input', { id: current.sessionId, input }),
  }).catch(failTransfer);
}

async function handleFileEvent(e, sid) {
  if (!session || session.id !== sid) return;
  if (e.kind !== 'directory' && e.kind !== 'error' && (!files.job || e.id !== files.job.id)) return;
  switch (e.kind) {
    case 'ready':
      if (upload && upload.msg.id === e.id) startUpload(upload);
      break;
    case 'chunk':
      await invoke('file_write', { id: e.id, data: e.data });
      return;
    case 'done':
      if (!files.job.upload) await invoke('file_finish', { id: e.id });
      break;
    case 'error':
      upload = null;
      await invoke('file_cancel');
      break;
    default:
      break;
  }
  files.event(e);
}

function queueFileEvent(e) {
  const sid = session?.id;
  fileChain = fileChain.then(() => handleFileEvent(e, sid)).catch(failTransfer);
}

$('b-files').addEventListener('click', () => {
  if (!$('files').open) $('files').showModal();
  files.refresh();
});

// ---------------------------------------------------------------------------

$('peer').focus();
loadSettings();
