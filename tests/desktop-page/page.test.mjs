// The page in Debian's Chromium over the shell's bridge script with stand-in
// transports: the home view, sign-in, the session flow, input and uploads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  PEER, SETTINGS, calls, clearCalls, connect, connected, hidden, inputs, isOpen, open, push, text, until,
} from './app_helpers.mjs';

test('peer ID check and the connect options', async () => {
  const { browser, page, errors } = await open({ load_settings: SETTINGS, rd_connect: 7 });
  const cases = [
    ['123 456 789', '123456789'], ['  123456789\t', '123456789'], ['123456', '123456'],
    ['123456789012', '123456789012'], ['12345', null], ['1234567890123', null], ['12345678a', null],
  ];
  for (const [typed, want] of cases) {
    await clearCalls(page);
    await page.evaluate(() => { document.getElementById('home-msg').textContent = ''; });
    await page.fill('#peer', typed);
    await page.fill('#password', 'pw');
    await page.click('#go');
    if (want === null) {
      await until(page, () => document.getElementById('home-msg').textContent !== '');
      assert.match(await text(page, 'home-msg'), /9 位數字/, typed);
      assert.deepEqual(await calls(page, 'save_settings'), [], typed);
      continue;
    }
    await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_connect'));
    const [args] = await calls(page, 'rd_connect');
    assert.equal(args.opts.peer_id, want, typed);
    assert.equal(args.opts.password, 'pw');
    assert.equal(args.opts.server, 'id.example');
    assert.equal(typeof args.opts.h264, 'boolean');
    assert.ok(args.events.__channel__ && args.video.__channel__);
    assert.equal((await calls(page, 'save_settings')).length, 1);
    assert.equal(await hidden(page, 'home'), true);
    await page.click('#hangup');
    assert.deepEqual((await calls(page, 'rd_close')).map((a) => a.id), [7]);
    assert.equal(await hidden(page, 'session'), true);
    assert.equal(await page.evaluate(() => document.getElementById('go').disabled), false);
  }
  assert.deepEqual(errors, []);
  await browser.close();
});

test('no ID server, a failing rd_connect, autostart refused', async () => {
  const { browser, page } = await open({
    load_settings: { ...SETTINGS, server: '' }, rd_connect: '=> { throw "連不上"; }',
    autostart_set: '=> Promise.reject("沒有權限")',
  });
  assert.equal(await isOpen(page, 'adv'), true);
  await page.click('#adv summary');
  await page.fill('#peer', '123456789');
  await page.click('#go');
  await until(page, () => document.getElementById('home-msg').textContent.startsWith('先填'));
  assert.equal(await isOpen(page, 'adv'), true);
  assert.equal((await calls(page, 'save_settings')).length, 1);
  assert.deepEqual(await calls(page, 'rd_connect'), []);

  await page.fill('#server', ' id.example ');
  await page.click('#go');
  await until(page, () => document.getElementById('home-msg').textContent === '連不上');
  assert.equal(await hidden(page, 'home'), false);
  assert.equal(await hidden(page, 'session'), true);
  assert.equal(await page.evaluate(() => document.getElementById('go').disabled), false);
  assert.equal((await calls(page, 'save_settings')).at(-1).settings.server, 'id.example');

  await page.click('#autostart');
  await until(page, () => document.getElementById('account-message').textContent === '沒有權限');
  assert.equal(await page.isChecked('#autostart'), false);
  await browser.close();
});

test('recent peers: new first, moved to the top, at most 20, names as text', async () => {
  const recent = Array.from({ length: 20 }, (_, i) => ({ id: String(100000000 + i), name: i === 0 ? '' : `<b>h${i}</b>` }));
  const { browser, page } = await open({ load_settings: { ...SETTINGS, recent }, rd_connect: 1 });
  assert.equal(await hidden(page, 'recent-card'), false);
  const first = await page.evaluate(() => [...document.querySelector('#recent button').childNodes].map((n) => n.textContent));
  assert.deepEqual(first, ['100000000', '100 000 000']);
  assert.equal(await page.locator('#recent b').count(), 0);

  await connected(page, { ...PEER, hostname: '<i>new</i>' });
  let saved = (await calls(page, 'save_settings')).at(-1).settings.recent;
  assert.equal(saved.length, 20);
  assert.deepEqual(saved[0], { id: '123456789', name: '<i>new</i>' });
  assert.equal(saved.at(-1).id, '100000018');
  assert.equal(await text(page, 'title'), '<i>new</i>（123 456 789）');

  await page.click('#hangup');
  await page.locator('#recent button').nth(5).click();
  assert.equal(await page.inputValue('#peer'), '100000004');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'password');
  await page.click('#go');
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_connect').length === 2);
  const { events } = await page.evaluate(() => window.__shim.channels('rd_connect'));
  await push(page, events, { type: 'connected', secure: false, peer: { ...PEER, hostname: '' } });
  await until(page, () => document.getElementById('secure').textContent === '⚠ 未加密');
  saved = (await calls(page, 'save_settings')).at(-1).settings.recent;
  assert.deepEqual(saved.slice(0, 2).map((r) => r.id), ['100000004', '123456789']);
  assert.equal(saved.length, 20);
  assert.equal(await text(page, 'title'), '100000004（100 000 004）');
  await browser.close();
});

test('sign-in with e-mail codes answered, cancelled and refused; devices; sign-out', async () => {
  const rounds = (n) => `=> { window.loginRound = (window.loginRound ?? 0) + 1;
    return window.loginRound <= ${n} ? { type: 'email_check', secret: 's' + window.loginRound } : { type: 'ok' }; }`;
  const devices = [{ id: '111222333', name: '<img src=x>', book: '我的' }, { id: '444555666', name: '', book: '共用' }];
  const cases = [
    { name: 'answered', n: 1, reply: '654321', want: 2, signedIn: true },
    { name: 'cancelled', n: 1, reply: null, want: 1, signedIn: false },
    { name: 'four rounds', n: 10, reply: '1', want: 4, signedIn: false },
  ];
  for (const c of cases) {
    const { browser, page } = await open({ load_settings: SETTINGS, account_login: rounds(c.n), account_devices: devices });
    const prompts = [];
    page.on('dialog', (d) => {
      prompts.push(d.message());
      return c.reply === null ? d.dismiss() : d.accept(c.reply);
    });
    await page.fill('#api-url', ' https://api.example ');
    await page.fill('#account-name', ' ann ');
    await page.fill('#account-password', 'secret pw');
    await page.click('#account-form button[type=submit]');
    if (c.signedIn) {
      await until(page, () => document.getElementById('account-message').textContent.includes('台裝置'));
    } else {
      await until(page, (n) => window.__shim.calls.filter((x) => x.cmd === 'account_login').length === n, c.want);
    }
    const logins = await calls(page, 'account_login');
    assert.equal(logins.length, c.want, c.name);
    assert.deepEqual(logins[0], { base: 'https://api.example', username: ' ann ', password: 'secret pw', secret: '', code: '' });
    if (c.want > 1) assert.deepEqual([logins[1].secret, logins[1].code], ['s1', c.reply ?? '']);
    assert.equal(prompts.length, c.signedIn ? 1 : Math.min(c.n, 4), c.name);
    assert.ok(prompts.every((p) => p === '輸入 pemvo 帳號的兩步驟驗證碼'));
    assert.equal(await hidden(page, 'account-actions'), !c.signedIn, c.name);
    if (!c.signedIn) {
      assert.equal(await text(page, 'account-message'), '', c.name);
      await browser.close();
      continue;
    }
    assert.equal(await page.inputValue('#account-password'), '');
    assert.equal(await text(page, 'account-message'), '2 台裝置。點裝置後輸入遠端密碼即可連線。');
    assert.deepEqual(await page.locator('#devices button').allTextContents(),
      ['<img src=x> · 111222333 · 我的', '444555666 · 444555666 · 共用']);
    assert.equal(await page.locator('#devices img').count(), 0);
    await page.locator('#devices button').nth(1).click();
    assert.equal(await page.inputValue('#peer'), '444555666');
    await page.evaluate(() => { window.__shim.answers.account_devices = () => Promise.reject('伺服器回應過大'); });
    await page.click('#devices-refresh');
    await until(page, () => document.getElementById('account-message').textContent === '伺服器回應過大');
    await page.evaluate(() => { window.__shim.answers.account_logout = () => Promise.reject('請先登入 pemvo 帳號'); });
    await page.click('#account-logout');
    await until(page, () => document.getElementById('account-message').textContent === '請先登入 pemvo 帳號');
    assert.equal(await hidden(page, 'account-form'), false);
    assert.equal(await hidden(page, 'account-actions'), true);
    assert.equal(await page.locator('#devices button').count(), 0);
    await browser.close();
  }
});

test('session events', async () => {
  const { browser, page, errors } = await open({ load_settings: SETTINGS, rd_connect: 5 });
  // Events before rd_connect answers are held and replayed in order.
  await page.evaluate(() => {
    window.__shim.answers.rd_connect = () => new Promise((ok) => { window.answerConnect = ok; });
  });
  let events = await connect(page);
  await push(page, events, { type: 'route', route: 'relay' });
  await push(page, events, { type: 'need_password', message: 'Empty Password' });
  await until(page, (c) => window.__shim.queues.get(c)?.length === 0, events);
  assert.equal(await text(page, 'overlay'), '連線中…');
  await page.evaluate(() => window.answerConnect(5));
  await until(page, () => document.getElementById('pw-dlg').open);
  assert.equal(await text(page, 'route'), '經中繼');
  assert.equal(await text(page, 'overlay'), '登入中…');
  assert.equal(await text(page, 'pw-why'), '要輸入對方的密碼。');

  // An empty password closes the dialog and sends nothing; a typed one goes
  // straight to rd_input.
  await page.click('#pw-dlg button[type=submit]');
  assert.equal(await isOpen(page, 'pw-dlg'), false);
  assert.deepEqual(await calls(page, 'rd_input'), []);
  await push(page, events, { type: 'need_password', message: 'wrong <b>' });
  await until(page, () => document.getElementById('pw-dlg').open);
  assert.equal(await text(page, 'pw-why'), '密碼不對（wrong <b>），再輸入一次。');
  // Already open: a waiting_accept changes only the overlay.
  await push(page, events, { type: 'waiting_accept', click_only: false });
  await until(page, () => document.getElementById('overlay').textContent === '等對方按「接受」，或輸入密碼…');
  assert.equal(await text(page, 'pw-why'), '密碼不對（wrong <b>），再輸入一次。');
  await page.fill('#pw-input', 'hunter2');
  await page.click('#pw-dlg button[type=submit]');
  assert.deepEqual(await calls(page, 'rd_input'), [{ id: 5, input: { t: 'login', password: 'hunter2' } }]);
  assert.equal(await text(page, 'overlay'), '登入中…');

  // Second factor: an empty code still goes out; trust only when offered.
  await push(page, events, { type: 'need2fa', wrong: false, trust: false });
  await until(page, () => document.getElementById('tfa-dlg').open);
  assert.equal(await hidden(page, 'tfa-trust-wrap'), true);
  await page.click('#tfa-dlg button[type=submit]');
  await push(page, events, { type: 'need2fa', wrong: true, trust: true });
  await until(page, () => document.getElementById('tfa-dlg').open);
  assert.equal(await text(page, 'tfa-why'), '驗證碼錯誤，再輸入一次。');
  assert.equal(await hidden(page, 'tfa-trust-wrap'), false);
  await page.fill('#tfa-input', '123456');
  await page.check('#tfa-trust');
  await page.click('#tfa-dlg button[type=submit]');
  assert.deepEqual((await inputs(page)).slice(1), [{ t: '2fa', code: '', trust: false }, { t: '2fa', code: '123456', trust: true }]);

  // Connected: toggles go out, one display hides the select, two show it.
  await clearCalls(page);
  await push(page, events, { type: 'connected', secure: true, peer: PEER });
  await until(page, () => document.getElementById('overlay').textContent === '等第一張畫面…');
  assert.equal(await text(page, 'secure'), '🔒 端對端加密');
  assert.equal(await page.getAttribute('#secure', 'title'), '驗證過伺服器簽的對方公鑰');
  assert.equal(await text(page, 'title'), 'host-a（123 456 789）');
  assert.equal(await hidden(page, 'display'), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= 2);
  assert.deepEqual(await inputs(page), [
    { t: 'toggle', name: 'disable_audio', on: true }, { t: 'toggle', name: 'disable_clipboard', on: false },
  ]);
  const two = [...PEER.displays, { x: 1920, y: 0, width: 1280, height: 1024, name: 'b' }];
  await push(page, events, { type: 'displays', displays: two });
  await until(page, () => !document.getElementById('display').hidden);
  assert.deepEqual(await page.locator('#display option').allTextContents(), ['螢幕 1（1920×1080）', '螢幕 2（1280×1024）']);

  // Controls and the commands they send.
  await clearCalls(page);
  await page.selectOption('#display', '1');
  await page.selectOption('#quality', 'low');
  await page.click('#cad');
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length === 3);
  assert.deepEqual(await inputs(page), [
    { t: 'displays', set: [1] }, { t: 'quality', level: 'low' }, { t: 'ctrl_alt_del' },
  ]);
  // A switch to the display already shown changes nothing.
  await push(page, events, { type: 'switch_display', display: 1, x: 0, y: 0, width: 1, height: 1 });
  await push(page, events, { type: 'msgbox', msgtype: 'input-password', title: 't', text: 'x' });
  await push(page, events, { type: 'msgbox', msgtype: 'custom-ERROR', title: '錯誤', text: '<b>壞了</b>' });
  await until(page, () => document.getElementById('overlay').textContent === '錯誤：<b>壞了</b>');
  assert.equal(await page.inputValue('#display'), '1');

  // Clipboard sync on: an incoming text is written locally; off: ignored.
  await push(page, events, { type: 'clipboard', text: 'from host' });
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'clipboard_write'));
  assert.deepEqual(await calls(page, 'clipboard_write'), [{ text: 'from host' }]);
  await page.uncheck('#clipboard-sync');
  assert.deepEqual((await inputs(page)).at(-1), { t: 'toggle', name: 'disable_clipboard', on: true });
  await push(page, events, { type: 'clipboard', text: 'again' });
  await push(page, events, { type: 'rtt', ms: 12.0 });
  await until(page, () => document.getElementById('stats').textContent.includes('12 ms'));
  assert.equal((await calls(page, 'clipboard_write')).length, 1);

  // The end: codes from the table, unknown codes with the error text, none.
  const ends = [
    [{ type: 'ended', code: 'offline', error: 'Remote desktop is offline' }, '對方不在線上。'],
    [{ type: 'ended', code: 'key_overuse', error: 'Key overuse' }, 'Key overuse'],
    [{ type: 'ended' }, '連線結束'],
    [{ type: 'login_error', message: '密碼錯誤' }, '登入失敗：密碼錯誤'],
    [{ type: 'closed', reason: '' }, '連線結束'],
    [{ type: 'closed', reason: '對方關閉' }, '連線結束：對方關閉'],
  ];
  for (const [end, message] of ends) {
    if (await hidden(page, 'session')) {
      await page.evaluate(() => { window.__shim.answers.rd_connect = 5; });
      events = await connect(page);
    }
    await push(page, events, end);
    await until(page, (m) => document.getElementById('home-msg').textContent === m, message);
    assert.equal(await hidden(page, 'session'), true);
  }

  // After the user hangs up: the late `ended` is ignored, a `closed` still
  // replaces the message.
  events = await connect(page);
  await push(page, events, { type: 'connected', secure: true, peer: PEER });
  await until(page, () => document.getElementById('secure').textContent !== '');
  await page.click('#hangup');
  assert.equal(await text(page, 'home-msg'), '');
  await push(page, events, { type: 'ended' });
  await push(page, events, { type: 'route', route: 'lan' });
  await push(page, events, { type: 'closed', reason: '晚到' });
  await until(page, () => document.getElementById('home-msg').textContent === '連線結束：晚到');
  assert.deepEqual(errors, []);
  await browser.close();
});

test('a password or second-factor prompt cancelled hangs up', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 9 });
  for (const [event, dialog, button, message] of [
    [{ type: 'waiting_accept', click_only: false }, 'pw-dlg', 'pw-cancel', '沒有登入。'],
    [{ type: 'need2fa', wrong: false, trust: false }, 'tfa-dlg', 'tfa-cancel', '沒有完成兩步驟驗證。'],
  ]) {
    await clearCalls(page);
    const events = await connect(page);
    await push(page, events, event);
    await until(page, (d) => document.getElementById(d).open, dialog);
    if (dialog === 'pw-dlg') assert.equal(await text(page, 'pw-why'), '對方可以按接受，也可以輸入密碼。');
    await page.click(`#${button}`);
    assert.equal(await text(page, 'home-msg'), message);
    assert.equal(await isOpen(page, dialog), false);
    assert.deepEqual(await calls(page, 'rd_close'), [{ id: 9 }]);
    assert.equal((await calls(page, 'file_cancel')).length, 1);
  }
  await browser.close();
});

test('events of a replaced session do not reach the new one', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 1 });
  const old = await connected(page);
  await page.click('#hangup');
  await page.evaluate(() => { window.__shim.answers.rd_connect = 2; });
  await connected(page);
  await push(page, old, { type: 'closed', reason: 'old' });
  await push(page, old, { type: 'ended' });
  await page.waitForTimeout(200);
  assert.equal(await hidden(page, 'session'), false);
  await browser.close();
});

test('mouse, wheel and keys become commands', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 3 });
  await connected(page);
  await clearCalls(page);
  const box = await page.locator('#screen').boundingBox();
  const at = (fx, fy) => ({ clientX: box.x + box.width * fx, clientY: box.y + box.height * fy });
  const pointer = (type, init) => page.dispatchEvent('#screen', type, { pointerId: 1, bubbles: true, cancelable: true, ...init });
  const mouseCases = [
    // [events, expected commands]
    [[['pointerdown', { button: 0, buttons: 1, ...at(0, 0) }]], [[0, 0, 0], [0x09, 0, 0]]],
    [[['pointermove', { button: 2, buttons: 3, ...at(0, 0) }]], [[0, 0, 0], [0x11, 0, 0]]],
    [[['pointermove', { button: 2, buttons: 1, ...at(0, 0) }]], [[0, 0, 0], [0x12, 0, 0]]],
    [[['pointerup', { button: 0, buttons: 0, ...at(0, 0) }]], [[0, 0, 0], [0x0a, 0, 0]]],
    [[['pointerdown', { button: 1, buttons: 4, ...at(0, 0) }]], [[0, 0, 0], [0x21, 0, 0]]],
    [[['pointerdown', { button: 3, buttons: 8, ...at(0, 0) }]], [[0, 0, 0], [0x41, 0, 0]]],
    [[['pointerdown', { button: 4, buttons: 16, ...at(0, 0) }]], [[0, 0, 0], [0x81, 0, 0]]],
    // Before the first frame the canvas is 300 × 150: its right edge is
    // pixel 299, 1914 on a 1920-wide display.
    [[['pointerdown', { button: 0, buttons: 1, ...at(1, 0.5) }]], [[0, 1914, 540], [0x09, 1914, 540]]],
  ];
  for (const [evs, want] of mouseCases) {
    await clearCalls(page);
    for (const [type, init] of evs) await pointer(type, init);
    await until(page, (n) => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= n, want.length);
    assert.deepEqual((await inputs(page)).map((c) => [c.mask, c.x, c.y]), want, JSON.stringify(evs));
  }
  // Modifiers ride along on mouse commands.
  await clearCalls(page);
  await pointer('pointerup', { button: 0, buttons: 0, ctrlKey: true, shiftKey: true, ...at(0, 0) });
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= 2);
  assert.deepEqual((await inputs(page))[1], { t: 'mouse', mask: 0x0a, x: 0, y: 0, ctrl: true, shift: true });

  // Moves are coalesced to the latest per animation frame.
  await clearCalls(page);
  for (const f of [0.1, 0.2, 0.3]) await page.evaluate(([x, y]) => {
    document.getElementById('screen').dispatchEvent(new PointerEvent('pointermove', { clientX: x, clientY: y, button: -1, bubbles: true }));
  }, [at(f, 0).clientX, at(f, 0).clientY]);
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input'));
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
  const moves = await inputs(page);
  assert.ok(moves.length <= 3 && moves.at(-1).x === Math.round(Math.min(0.3 * 300, 299) * 1920 / 300), JSON.stringify(moves));

  // Wheel: −30 px four times makes one step up; +30 drops the remainder.
  await clearCalls(page);
  const wheel = (deltaY) => page.dispatchEvent('#screen', 'wheel', { deltaY, deltaMode: 0, bubbles: true, cancelable: true });
  for (let i = 0; i < 3; i++) await wheel(-30);
  await page.waitForTimeout(50);
  assert.deepEqual(await inputs(page), []);
  await wheel(-30);
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input'));
  assert.deepEqual(await inputs(page), [{ t: 'mouse', mask: 3, x: 0, y: 1 }]);

  // Keys: an eaten Shift press is supplied, then released; Pause; unknown keys.
  await page.focus('#screen');
  await clearCalls(page);
  const key = (type, init) => page.dispatchEvent('#screen', type, { bubbles: true, cancelable: true, ...init });
  await key('keydown', { code: 'KeyA', shiftKey: true });
  await key('keyup', { code: 'KeyA', shiftKey: true });
  await key('keydown', { code: 'KeyB' });
  await key('keydown', { code: 'Pause' });
  await key('keydown', { code: 'NoSuchKey' });
  await key('keydown', { code: 'toString' });
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= 6);
  await page.waitForTimeout(50);
  assert.deepEqual((await inputs(page)).map((c) => [c.scancode, c.down]), [
    [0x2a, true], [0x1e, true], [0x1e, false], [0x2a, false], [0x30, true], [0xe11d, true],
  ]);
  // A lone Alt held when the window loses focus: released, pressed, released.
  await clearCalls(page);
  await key('keydown', { code: 'AltLeft', altKey: true });
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= 6);
  assert.deepEqual((await inputs(page)).map((c) => [c.scancode, c.down]), [
    [0x38, true], [0x30, false], [0xe11d, false], [0x38, false], [0x38, true], [0x38, false],
  ]);
  // Keys held at hang-up are forgotten without key-up commands.
  await key('keydown', { code: 'KeyC' });
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length >= 7);
  await clearCalls(page);
  await page.dispatchEvent('#hangup', 'click');
  await page.evaluate(() => window.dispatchEvent(new Event('blur')));
  await page.waitForTimeout(50);
  assert.deepEqual(await inputs(page), []);
  await browser.close();
});

test('uploads stream 128 KiB blocks and one empty block', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 4 });
  page.on('dialog', (d) => d.accept());
  const events = await connected(page);
  await page.click('#b-files');
  let id = 0;
  for (const [size, blocks] of [[131072, [131072, 0]], [131073, [131072, 1, 0]], [0, [0]]]) {
    id++;
    await clearCalls(page);
    await page.setInputFiles('#files-upload', { name: `f${size}.bin`, mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 7) });
    await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input'));
    assert.deepEqual((await inputs(page))[0], { t: 'files', op: 'upload', id, path: '', name: `f${size}.bin`, size });
    assert.equal(await text(page, 'files-progress'), '等待遠端接受上傳…');
    await push(page, events, { type: 'file', event: { kind: 'ready', id } });
    await until(page, (n) => window.__shim.calls.filter((c) => c.cmd === 'rd_input').length === n + 1, blocks.length);
    const chunks = (await inputs(page)).slice(1);
    assert.deepEqual(chunks.map((c) => [c.op, c.id, Buffer.from(c.data, 'base64').length]), blocks.map((b) => ['chunk', id, b]), String(size));
    await push(page, events, { type: 'file', event: { kind: 'progress', id: id + 50, transferred: 1, total: 2 } });
    await push(page, events, { type: 'file', event: { kind: 'progress', id, transferred: size, total: size } });
    await push(page, events, { type: 'file', event: { kind: 'done', id } });
    await until(page, () => document.getElementById('files-progress').textContent === '傳送完成');
  }
  await browser.close();
});

test('downloads: save dialog cancelled, blocks to the sink, finish', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 4, file_open: false });
  const events = await connected(page);
  await page.click('#b-files');
  await push(page, events, { type: 'file', event: { kind: 'directory', path: '/home/ann', entries: [
    { name: 'b.txt', directory: false, size: 1234 }, { name: '<i>z</i>', directory: true, size: 0 },
    { name: 'a.txt', directory: false, size: 5 },
  ] } });
  await until(page, () => document.querySelectorAll('#files-list button').length === 3);
  assert.deepEqual(await page.locator('#files-list button').allTextContents(),
    ['📁 <i>z</i>', '↓ a.txt (5 bytes)', '↓ b.txt (1,234 bytes)']);
  await clearCalls(page);
  await page.locator('#files-list button').nth(1).click();
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'file_cancel'));
  assert.deepEqual(await calls(page, 'file_open'), [{ id: 1, name: 'a.txt' }]);
  assert.ok(!(await inputs(page)).some((c) => c.op === 'download'));

  await page.evaluate(() => { window.__shim.answers.file_open = true; });
  await clearCalls(page);
  await page.locator('#files-list button').nth(2).click();
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input'));
  assert.deepEqual(await inputs(page), [{ t: 'files', op: 'download', id: 2, path: '/home/ann/b.txt' }]);
  await push(page, events, { type: 'file', event: { kind: 'chunk', id: 2, data: 'AAEC' } });
  await push(page, events, { type: 'file', event: { kind: 'progress', id: 2, transferred: 3, total: 1234 } });
  await push(page, events, { type: 'file', event: { kind: 'done', id: 2 } });
  await until(page, () => document.getElementById('files-progress').textContent === '傳送完成');
  assert.deepEqual(await calls(page, 'file_write'), [{ id: 2, data: 'AAEC' }]);
  assert.deepEqual(await calls(page, 'file_finish'), [{ id: 2 }]);
  await browser.close();
});

test('clipboard poll waits for a read that the clipboard owner holds up', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 8 });
  await page.evaluate(() => {
    window.__shim.answers.clipboard_read = () => new Promise((ok) => { window.__release = ok; });
  });
  await connected(page);
  await page.bringToFront();
  await until(page, () => window.__release !== undefined);
  // Two turns of the statistics line (one a second) span more than a poll.
  const turn = () => page.evaluate(() => new Promise((ok) => {
    new MutationObserver((_, o) => { o.disconnect(); ok(); })
      .observe(document.getElementById('stats'), { childList: true, characterData: true, subtree: true });
  }));
  await turn();
  await turn();
  assert.equal((await calls(page, 'clipboard_read')).length, 1);
  await page.evaluate(() => window.__release('held text'));
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'clipboard_read').length >= 2);
  await browser.close();
});

test('clipboard poll sends new local text once, and nothing while sync is off', async () => {
  const { browser, page } = await open({ load_settings: SETTINGS, rd_connect: 8, clipboard_read: 'local text' });
  const events = await connected(page);
  await page.bringToFront();
  await until(page, () => window.__shim.calls.some((c) => c.cmd === 'rd_input' && c.args.input.t === 'clipboard'));
  await page.waitForTimeout(1000);
  const sent = async () => (await inputs(page)).filter((c) => c.t === 'clipboard');
  assert.deepEqual(await sent(), [{ t: 'clipboard', text: 'local text' }]);
  // Text that came from the host is not sent back.
  await push(page, events, { type: 'clipboard', text: 'from host' });
  await page.evaluate(() => { window.__shim.answers.clipboard_read = 'from host'; });
  await until(page, () => window.__shim.calls.filter((c) => c.cmd === 'clipboard_read').length >= 4);
  assert.equal((await sent()).length, 1);
  await page.uncheck('#clipboard-sync');
  await page.evaluate(() => { window.__shim.answers.clipboard_read = 'new local'; });
  const reads = (await calls(page, 'clipboard_read')).length;
  await page.waitForTimeout(1000);
  assert.equal((await calls(page, 'clipboard_read')).length, reads);
  assert.equal((await sent()).length, 1);
  await browser.close();
});
