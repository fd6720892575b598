// Mouse and keyboard rules for the session view: keys travel as PC/AT set-1
// scan codes of the physical key position, so the local layout never
// matters; the host matches its Caps Lock and Num Lock to ours.

export const SC_PAUSE = 0xe11d;

const ONE_BYTE = {
  Escape: 0x01, Digit1: 0x02, Digit2: 0x03, Digit3: 0x04, Digit4: 0x05, Digit5: 0x06,
  Digit6: 0x07, Digit7: 0x08, Digit8: 0x09, Digit9: 0x0a, Digit0: 0x0b, Minus: 0x0c,
  Equal: 0x0d, Backspace: 0x0e, Tab: 0x0f, KeyQ: 0x10, KeyW: 0x11, KeyE: 0x12, KeyR: 0x13,
  KeyT: 0x14, KeyY: 0x15, KeyU: 0x16, KeyI: 0x17, KeyO: 0x18, KeyP: 0x19, BracketLeft: 0x1a,
  BracketRight: 0x1b, Enter: 0x1c, ControlLeft: 0x1d, KeyA: 0x1e, KeyS: 0x1f, KeyD: 0x20,
  KeyF: 0x21, KeyG: 0x22, KeyH: 0x23, KeyJ: 0x24, KeyK: 0x25, KeyL: 0x26, Semicolon: 0x27,
  Quote: 0x28, Backquote: 0x29, ShiftLeft: 0x2a, Backslash: 0x2b, KeyZ: 0x2c, KeyX: 0x2d,
  KeyC: 0x2e, KeyV: 0x2f, KeyB: 0x30, KeyN: 0x31, KeyM: 0x32, Comma: 0x33, Period: 0x34,
  Slash: 0x35, ShiftRight: 0x36, NumpadMultiply: 0x37, AltLeft: 0x38, Space: 0x39,
  CapsLock: 0x3a, F1: 0x3b, F2: 0x3c, F3: 0x3d, F4: 0x3e, F5: 0x3f, F6: 0x40, F7: 0x41,
  F8: 0x42, F9: 0x43, F10: 0x44, NumLock: 0x45, ScrollLock: 0x46, Numpad7: 0x47, Numpad8: 0x48,
  Numpad9: 0x49, NumpadSubtract: 0x4a, Numpad4: 0x4b, Numpad5: 0x4c, Numpad6: 0x4d,
  NumpadAdd: 0x4e, Numpad1: 0x4f, Numpad2: 0x50, Numpad3: 0x51, Numpad0: 0x52,
  NumpadDecimal: 0x53, IntlBackslash: 0x56, F11: 0x57, F12: 0x58, NumpadEqual: 0x59,
  F13: 0x64, F14: 0x65, F15: 0x66, F16: 0x67, F17: 0x68, F18: 0x69, F19: 0x6a, F20: 0x6b,
  F21: 0x6c, F22: 0x6d, F23: 0x6e, KanaMode: 0x70, Lang2: 0x71, Lang1: 0x72, IntlRo: 0x73,
  F24: 0x76, Convert: 0x79, NonConvert: 0x7b, IntlYen: 0x7d, NumpadComma: 0x7e,
};

const E0 = {
  MediaTrackPrevious: 0x10, MediaTrackNext: 0x19, NumpadEnter: 0x1c, ControlRight: 0x1d,
  AudioVolumeMute: 0x20, LaunchApp2: 0x21, MediaPlayPause: 0x22, MediaStop: 0x24,
  AudioVolumeDown: 0x2e, AudioVolumeUp: 0x30, BrowserHome: 0x32, NumpadDivide: 0x35,
  PrintScreen: 0x37, AltRight: 0x38, Home: 0x47, ArrowUp: 0x48, PageUp: 0x49, ArrowLeft: 0x4b,
  ArrowRight: 0x4d, End: 0x4f, ArrowDown: 0x50, PageDown: 0x51, Insert: 0x52, Delete: 0x53,
  // OSLeft and OSRight are older names of the Meta keys.
  MetaLeft: 0x5b, MetaRight: 0x5c, OSLeft: 0x5b, OSRight: 0x5c, ContextMenu: 0x5d, Power: 0x5e,
  Sleep: 0x5f, WakeUp: 0x63, BrowserSearch: 0x65, BrowserFavorites: 0x66, BrowserRefresh: 0x67,
  BrowserStop: 0x68, BrowserForward: 0x69, BrowserBack: 0x6a, LaunchApp1: 0x6b,
  LaunchMail: 0x6c, MediaSelect: 0x6d,
};

// A null-prototype map, so that "toString" and the like never match.
const SCANCODES = Object.assign(Object.create(null), ONE_BYTE, { Pause: SC_PAUSE });
for (const [code, sc] of Object.entries(E0)) SCANCODES[code] = 0xe000 + sc;
export const SCANCODE_COUNT = Object.keys(SCANCODES).length;

export function scancodeForCode(code) {
  if (typeof code !== 'string' || !Object.prototype.hasOwnProperty.call(SCANCODES, code)) return null;
  return SCANCODES[code];
}

export const MOUSE = Object.freeze({ MOVE: 0, DOWN: 1, UP: 2, WHEEL: 3 });

// DOM button number → the host's button bit (placed in mask << 3).
export const BUTTON_BIT = Object.freeze([0x01, 0x04, 0x02, 0x08, 0x10]);
// DOM button number → its bit in the event's `buttons`.
const BUTTONS_FIELD_BIT = [1, 4, 2, 8, 16];

const MODIFIERS = [
  { flag: 'shiftKey', codes: [0x2a, 0x36] },
  { flag: 'ctrlKey', codes: [0x1d, 0xe01d] },
  { flag: 'altKey', codes: [0x38, 0xe038] },
  { flag: 'metaKey', codes: [0xe05b, 0xe05c] },
];
const ALT_CODES = [0x38, 0xe038];

function modifierState(e, name) {
  try {
    return typeof e.getModifierState === 'function' && e.getModifierState(name) === true;
  } catch {
    return false;
  }
}

export function lockModes(e) {
  return { caps: modifierState(e, 'CapsLock'), num: modifierState(e, 'NumLock') };
}

export function mouseModifiers(e) {
  const out = {};
  if (e.altKey) out.alt = true;
  if (e.ctrlKey) out.ctrl = true;
  if (e.shiftKey) out.shift = true;
  if (e.metaKey) out.meta = true;
  return out;
}

export function chordedChange(button, buttons) {
  if (!Number.isInteger(button) || button < 0 || button > 4) return null;
  return (buttons & BUTTONS_FIELD_BIT[button]) !== 0 ? 'down' : 'up';
}

export function isModifierScancode(sc) {
  return MODIFIERS.some((m) => m.codes.includes(sc));
}

// Corrections that make the host's modifiers agree with the event's flags
// (an input method may have swallowed a lone Shift press).
export function modifierFixes(held, e) {
  const fixes = [];
  for (const m of MODIFIERS) {
    const heldCodes = m.codes.filter((c) => held.has(c));
    if (e[m.flag]) {
      if (heldCodes.length === 0) fixes.push({ down: true, scancode: m.codes[0] });
    } else {
      for (const c of heldCodes) fixes.push({ down: false, scancode: c });
    }
  }
  return fixes;
}

export class HeldKeys {
  constructor() {
    this.codes = [];
  }

  update(sc, down) {
    const i = this.codes.indexOf(sc);
    if (down) {
      if (i < 0) this.codes.push(sc);
    } else if (i >= 0) {
      this.codes.splice(i, 1);
    }
  }

  has(sc) {
    return this.codes.includes(sc);
  }

  // A release for each held key in pressing order; Alt and AltGr are tapped
  // once more so that the host's menu bar does not stay active.
  releaseAll() {
    const out = [];
    for (const sc of this.codes) {
      out.push({ down: false, scancode: sc });
      if (ALT_CODES.includes(sc)) {
        out.push({ down: true, scancode: sc }, { down: false, scancode: sc });
      }
    }
    this.codes = [];
    return out;
  }
}

const DOM_DELTA_PIXEL = 0;
const DOM_DELTA_LINE = 1;

export class WheelAccumulator {
  constructor() {
    this.y = 0;
    this.x = 0;
  }

  push(e) {
    const mode = e.deltaMode ?? DOM_DELTA_PIXEL;
    const steps = mode === DOM_DELTA_PIXEL ? 1 / 100 : mode === DOM_DELTA_LINE ? 1 / 3 : 3;
    const dy = -(e.deltaY || 0) * steps;
    const dx = (e.deltaX || 0) * steps;
    this.y = accumulate(this.y, dy);
    this.x = accumulate(this.x, dx);
    const y = Math.trunc(this.y);
    const x = Math.trunc(this.x);
    this.y -= y;
    this.x -= x;
    return { x: x + 0, y: y + 0 };
  }
}

function accumulate(remainder, change) {
  // A reversal drops what was left of the other direction.
  if ((remainder < 0 && change > 0) || (remainder > 0 && change < 0)) return change;
  return remainder + change;
}
