// Rules of the page's mouse and keyboard module, run by node:test.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  SC_PAUSE, SCANCODE_COUNT, BUTTON_BIT, HeldKeys, WheelAccumulator, chordedChange,
  isModifierScancode, lockModes, modifierFixes, mouseModifiers, scancodeForCode,
} from '../../apps/desktop/ui/shared/input.js';

test('scan codes by key position', () => {
  assert.equal(SCANCODE_COUNT, 149);
  const cases = [
    ['Escape', 0x01], ['KeyA', 0x1e], ['NumpadComma', 0x7e], ['IntlBackslash', 0x56],
    ['NumpadEnter', 0xe01c], ['ControlRight', 0xe01d], ['MetaLeft', 0xe05b], ['OSLeft', 0xe05b],
    ['OSRight', 0xe05c], ['MediaSelect', 0xe06d], ['Pause', SC_PAUSE], ['Pause', 0xe11d],
    ['toString', null], ['__proto__', null], ['constructor', null], ['hasOwnProperty', null],
    ['Fn', null], ['', null], [undefined, null],
  ];
  for (const [code, sc] of cases) assert.equal(scancodeForCode(code), sc, String(code));
});

test('buttons, chords and modifiers', () => {
  // mask for a press: 1 | bit << 3.
  assert.deepEqual([0, 1, 2, 3, 4].map((b) => 1 | (BUTTON_BIT[b] << 3)), [0x09, 0x21, 0x11, 0x41, 0x81]);
  const chords = [
    [2, 1 | 2, 'down'], [2, 1, 'up'], [1, 4, 'down'], [3, 8, 'down'], [4, 0, 'up'],
    [-1, 1, null], [5, 32, null], [0.5, 1, null], [undefined, 1, null],
  ];
  for (const [button, buttons, want] of chords) assert.equal(chordedChange(button, buttons), want);
  assert.deepEqual(mouseModifiers({ altKey: true, ctrlKey: false, shiftKey: true, metaKey: false }),
    { alt: true, shift: true });
  assert.deepEqual(mouseModifiers({}), {});
  assert.deepEqual(lockModes({ getModifierState: (k) => k === 'CapsLock' }), { caps: true, num: false });
  assert.deepEqual(lockModes({}), { caps: false, num: false });
  for (const sc of [0x2a, 0x36, 0x1d, 0xe01d, 0x38, 0xe038, 0xe05b, 0xe05c]) assert.ok(isModifierScancode(sc));
  assert.ok(!isModifierScancode(0x1e));
});

test('modifier fixes follow the event flags', () => {
  const held = new HeldKeys();
  // An input method ate the Shift press: KeyA arrives with shiftKey on.
  assert.deepEqual(modifierFixes(held, { shiftKey: true }), [{ down: true, scancode: 0x2a }]);
  held.update(0x2a, true);
  assert.deepEqual(modifierFixes(held, { shiftKey: true }), []);
  // The next press without Shift releases it first.
  assert.deepEqual(modifierFixes(held, {}), [{ down: false, scancode: 0x2a }]);
  held.update(0x36, true);
  held.update(0xe01d, true);
  assert.deepEqual(modifierFixes(held, { altKey: true, metaKey: true }), [
    { down: false, scancode: 0x2a }, { down: false, scancode: 0x36 },
    { down: false, scancode: 0xe01d }, { down: true, scancode: 0x38 }, { down: true, scancode: 0xe05b },
  ]);
});

test('releasing everything taps Alt and AltGr again', () => {
  const held = new HeldKeys();
  for (const sc of [0x38, 0x1e, 0xe038, 0x1e]) held.update(sc, true);
  held.update(0x1e, false);
  held.update(0x2a, true);
  assert.deepEqual(held.releaseAll(), [
    { down: false, scancode: 0x38 }, { down: true, scancode: 0x38 }, { down: false, scancode: 0x38 },
    { down: false, scancode: 0xe038 }, { down: true, scancode: 0xe038 }, { down: false, scancode: 0xe038 },
    { down: false, scancode: 0x2a },
  ]);
  assert.deepEqual(held.releaseAll(), []);
  assert.ok(!held.has(0x38));
});

test('wheel steps accumulate and a reversal starts over', () => {
  const w = new WheelAccumulator();
  const px = (deltaY, deltaX = 0) => w.push({ deltaMode: 0, deltaY, deltaX });
  assert.deepEqual([px(-30), px(-30), px(-30), px(-30)], [
    { x: 0, y: 0 }, { x: 0, y: 0 }, { x: 0, y: 0 }, { x: 0, y: 1 },
  ]);
  // +30 after them drops the 0.2 left over and starts from -0.3.
  assert.deepEqual([px(30), px(30), px(30), px(30)], [
    { x: 0, y: 0 }, { x: 0, y: 0 }, { x: 0, y: 0 }, { x: 0, y: -1 },
  ]);
  assert.ok(Object.is(px(0).y, 0));
  const lines = new WheelAccumulator();
  assert.deepEqual(lines.push({ deltaMode: 1, deltaY: 3, deltaX: -3 }), { x: -1, y: -1 });
  const pages = new WheelAccumulator();
  assert.deepEqual(pages.push({ deltaMode: 2, deltaY: -1 }), { x: 0, y: 3 });
  assert.deepEqual(new WheelAccumulator().push({ deltaMode: 0 }), { x: 0, y: 0 });
});
