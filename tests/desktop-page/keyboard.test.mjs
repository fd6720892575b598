// The on-screen keyboard in a real Chromium page: taps, a double-tap lock,
// hiding releases a locked modifier, and Backspace on an empty field.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchPage, servePage } from './page_harness.mjs';

let server;
let browser;
let page;

before(async () => {
  server = await servePage();
  ({ browser, page } = await launchPage(`${server.origin}/test/keyboard_fixture.html`));
  await page.waitForFunction(() => window.kbdReady === true);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// What the keyboard handed out since the last call. "resized" also comes
// from the page's ResizeObserver whenever layout settles, so it is left out
// unless asked for.
async function events({ resized = false } = {}) {
  const all = await page.evaluate(() => window.kbdEvents.splice(0));
  return resized ? all : all.filter((e) => e[0] !== 'resized');
}

async function press(code) {
  const button = page.locator(`button[data-code="${code}"]`);
  await button.dispatchEvent('pointerdown', { pointerId: 7, bubbles: true });
  await button.dispatchEvent('pointerup', { pointerId: 7, bubbles: true });
}

// A double tap: both taps in one turn of the page, as a finger makes them;
// two round trips to the browser can be spaced past the double-tap window on
// a loaded machine.
async function doubleTap(code) {
  await page.evaluate((code) => {
    const button = document.querySelector(`button[data-code="${code}"]`);
    const init = { pointerId: 7, bubbles: true, cancelable: true, composed: true };
    for (let i = 0; i < 2; ++i) {
      button.dispatchEvent(new PointerEvent('pointerdown', init));
      button.dispatchEvent(new PointerEvent('pointerup', init));
    }
  }, code);
}

const CTRL = 0x1d;
const C = 0x2e;
const SHIFT = 0x2a;

test('tap Ctrl then C', async () => {
  await events();
  await press('ControlLeft');
  await press('KeyC');
  assert.deepEqual(await events(), [
    ['key', CTRL, true], ['key', C, true], ['key', C, false], ['key', CTRL, false],
  ]);
});

test('double tap locks; a later tap releases', async () => {
  await events();
  await doubleTap('ControlLeft');
  await press('KeyC');
  await press('KeyC');
  assert.deepEqual(await events(), [
    ['key', CTRL, true], ['key', C, true], ['key', C, false], ['key', C, true], ['key', C, false],
  ]);
  assert.equal(await page.locator('button[data-code="ControlLeft"]').getAttribute('aria-pressed'), 'true');
  assert.ok(await page.locator('button[data-code="ControlLeft"].locked').count());
  // Past the double-tap window.
  await page.evaluate(() => { window.kbd.lastTap.at -= 1000; });
  await press('ControlLeft');
  assert.deepEqual(await events(), [['key', CTRL, false]]);
});

test('hiding releases a locked Shift', async () => {
  await events();
  await doubleTap('ShiftLeft');
  await page.getByText('收起').click();
  const got = await events({ resized: true });
  assert.deepEqual(got.filter((e) => e[0] !== 'resized'), [['key', SHIFT, true], ['key', SHIFT, false]]);
  assert.deepEqual(got.at(-1), ['resized']);
  assert.equal(await page.evaluate(() => window.kbd.on), false);
  await page.evaluate(() => window.kbd.toggle(true));
  await events();
});

test('Backspace taps the key only when the field is empty', async () => {
  await events();
  const field = page.getByLabel('打字到遠端');
  await field.focus();
  await page.keyboard.press('Backspace');
  assert.deepEqual(await events(), [['key', 0x0e, true], ['key', 0x0e, false]]);
  await page.evaluate(() => {
    // Text that is still in the field (as during a composition) is edited.
    const f = document.querySelector('input');
    f.value = 'ab';
  });
  await page.keyboard.press('Backspace');
  assert.deepEqual(await events(), [['text', 'a']]);
  await page.keyboard.type('好');
  assert.deepEqual(await events(), [['text', '好']]);
});

test('tool row', async () => {
  await events();
  await page.getByText('Ctrl+Alt+Del').click();
  await page.getByText('Alt+Tab').click();
  await page.getByText('工作管理員').click();
  await page.getByText('鎖定', { exact: true }).click();
  assert.deepEqual(await events(), [
    ['cmd', { t: 'ctrl_alt_del' }], ['combo', ['AltLeft', 'Tab']],
    ['combo', ['ControlLeft', 'ShiftLeft', 'Escape']], ['cmd', { t: 'lock_screen' }],
  ]);
  const toggle = page.locator('.kbd-tools button', { hasText: /^(精簡|全鍵盤)$/ });
  const before = await toggle.textContent();
  await toggle.click();
  assert.notEqual(await page.locator('.kbd-tools button', { hasText: /^(精簡|全鍵盤)$/ }).textContent(), before);
  assert.equal(await page.evaluate(() => localStorage.getItem('rd.kbd.full')), before === '精簡' ? '0' : '1');
});
