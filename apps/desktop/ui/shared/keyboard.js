// On-screen keyboard for touch devices and for keys the local system keeps
// for itself (Win, Alt+Tab, Ctrl+Alt+Del). Keys use the physical keyboard's
// scan codes; what a key, a combination, typed text or a command does is up
// to the handlers passed in.
import { isModifierScancode, scancodeForCode } from './input.js';

const STORE_PREFIX = 'rd.';
const DOUBLE_TAP_MS = 400;
const TYPED_AS_KEY = new Set(['Backspace', 'Enter', 'Tab', 'Escape', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight']);

const k = (code, label, width) => ({ code, label: label ?? code, width: width ?? 1 });
const GAP = '|';
const BLANK = k('', '');
const letters = (s) => [...s].map((c) => k(`Key${c}`, c));

export const FULL = [
  [k('Escape', 'Esc'), GAP, k('F1'), k('F2'), k('F3'), k('F4'), GAP, k('F5'), k('F6'), k('F7'), k('F8'), GAP,
    k('F9'), k('F10'), k('F11'), k('F12'), GAP, k('PrintScreen', 'PrtSc'), k('ScrollLock', 'ScrLk'), k('Pause')],
  [k('Backquote', '`'), ...[1, 2, 3, 4, 5, 6, 7, 8, 9, 0].map((d) => k(`Digit${d}`, String(d))), k('Minus', '-'),
    k('Equal', '='), k('Backspace', '⌫', 2), GAP, k('Insert', 'Ins'), k('Home'), k('PageUp', 'PgUp')],
  [k('Tab', 'Tab', 1.5), ...letters('QWERTYUIOP'), k('BracketLeft', '['), k('BracketRight', ']'),
    k('Backslash', '\\', 1.5), GAP, k('Delete', 'Del'), k('End'), k('PageDown', 'PgDn')],
  [k('CapsLock', 'Caps', 1.8), ...letters('ASDFGHJKL'), k('Semicolon', ';'), k('Quote', "'"),
    k('Enter', 'Enter', 2.2), GAP, BLANK, BLANK, BLANK],
  [k('ShiftLeft', 'Shift', 2.3), ...letters('ZXCVBNM'), k('Comma', ','), k('Period', '.'), k('Slash', '/'),
    k('ShiftRight', 'Shift', 2.7), GAP, BLANK, k('ArrowUp', '↑'), BLANK],
  [k('ControlLeft', 'Ctrl', 1.5), k('MetaLeft', 'Win', 1.3), k('AltLeft', 'Alt', 1.3), k('Space', '', 6.5),
    k('AltRight', 'AltGr', 1.3), k('ContextMenu', '☰', 1.3), k('ControlRight', 'Ctrl', 1.5), GAP,
    k('ArrowLeft', '←'), k('ArrowDown', '↓'), k('ArrowRight', '→')],
];

export const COMPACT = [
  [k('Escape', 'Esc'), k('Tab'), k('ControlLeft', 'Ctrl'), k('AltLeft', 'Alt'), k('MetaLeft', 'Win'),
    k('ShiftLeft', 'Shift'), k('Delete', 'Del'), k('Home'), k('End'), k('ArrowUp', '↑')],
  [k('F1'), k('F2'), k('F3'), k('F4'), k('F5'), k('Backspace', '⌫'), k('Enter', 'Enter'), k('ArrowLeft', '←'),
    k('ArrowDown', '↓'), k('ArrowRight', '→')],
];

function load(key) {
  try {
    return localStorage.getItem(STORE_PREFIX + key);
  } catch {
    return null;
  }
}

function store(key, value) {
  try {
    localStorage.setItem(STORE_PREFIX + key, value);
  } catch {
    // private browsing: the choice is simply not kept
  }
}

function defaultFull() {
  const stored = load('kbd.full');
  if (stored === '1') return true;
  if (stored === '0') return false;
  try {
    return !matchMedia('(pointer: coarse)').matches;
  } catch {
    return true;
  }
}

export class Keyboard {
  constructor(container, { key, combo, text, cmd, resized } = {}) {
    const noop = () => {};
    this.el = container;
    this.onKey = key ?? noop;
    this.onCombo = combo ?? noop;
    this.onText = text ?? noop;
    this.onCmd = cmd ?? noop;
    this.onResized = resized ?? noop;
    this.on = false;
    this.full = defaultFull();
    this.sticky = new Map();
    this.lastTap = null;
    this.pressing = new Map();
    this.el.hidden = true;
    this.render();
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (this.on) this.onResized();
      }).observe(this.el);
    }
  }

  toggle(force) {
    this.on = force === undefined ? !this.on : !!force;
    this.el.hidden = !this.on;
    if (!this.on) this.releaseSticky(true);
    this.onResized();
    return this.on;
  }

  height() {
    return this.on ? this.el.offsetHeight : 0;
  }

  render() {
    const doc = this.el.ownerDocument;
    this.el.replaceChildren();
    const tools = doc.createElement('div');
    tools.className = 'kbd-tools';
    const tool = (label, title, action) => {
      const b = doc.createElement('button');
      b.type = 'button';
      b.textContent = label;
      b.title = title;
      // Keeps the focus where it is (the session canvas or the text field).
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', action);
      tools.append(b);
    };
    tool('Ctrl+Alt+Del', '送出 Ctrl+Alt+Del（對方是 pemvo-agent 時要用服務模式安裝才有效）', () => this.onCmd({ t: 'ctrl_alt_del' }));
    tool('Alt+Tab', '切換視窗', () => this.onCombo(['AltLeft', 'Tab']));
    tool('工作管理員', 'Ctrl+Shift+Esc', () => this.onCombo(['ControlLeft', 'ShiftLeft', 'Escape']));
    tool('鎖定', '鎖定對方的畫面（Win+L）', () => this.onCmd({ t: 'lock_screen' }));
    tool(this.full ? '精簡' : '全鍵盤', '切換完整的電腦鍵盤／只有特殊鍵', () => {
      this.full = !this.full;
      store('kbd.full', this.full ? '1' : '0');
      this.render();
      this.onResized();
    });
    tool('收起', '收起螢幕鍵盤', () => this.toggle(false));
    this.el.append(tools);

    const row = doc.createElement('div');
    row.className = 'kbd-text';
    const input = doc.createElement('input');
    input.type = 'text';
    input.placeholder = '在這裡打字（支援中文輸入法），會打到對方游標的位置';
    input.setAttribute('aria-label', '打字到遠端');
    input.autocomplete = 'off';
    input.setAttribute('autocapitalize', 'off');
    input.spellcheck = false;
    let composing = false;
    input.addEventListener('compositionstart', () => { composing = true; });
    input.addEventListener('compositionend', () => {
      composing = false;
      this.flushText(input);
    });
    input.addEventListener('input', (e) => {
      if (!composing && !e.isComposing) this.flushText(input);
    });
    input.addEventListener('keydown', (e) => {
      if (composing || e.isComposing || input.value !== '' || !TYPED_AS_KEY.has(e.code)) return;
      const sc = scancodeForCode(e.code);
      if (sc === null) return;
      e.preventDefault();
      this.tap(sc);
    });
    row.append(input);
    this.el.append(row);

    for (const keys of this.full ? FULL : COMPACT) {
      const line = doc.createElement('div');
      line.className = 'kbd-row';
      for (const key of keys) {
        if (key === GAP) {
          const gap = doc.createElement('span');
          gap.className = 'kbd-gap';
          line.append(gap);
          continue;
        }
        if (key.code === '') {
          const blank = doc.createElement('span');
          blank.className = 'kbd-blank';
          line.append(blank);
          continue;
        }
        const sc = scancodeForCode(key.code);
        if (sc === null) continue;
        line.append(this.keyButton(doc, key, sc));
      }
      this.el.append(line);
    }
    this.paint();
  }

  keyButton(doc, key, sc) {
    const b = doc.createElement('button');
    b.type = 'button';
    b.textContent = key.label;
    b.dataset.sc = String(sc);
    b.dataset.code = key.code;
    b.style.flexGrow = String(key.width);
    if (isModifierScancode(sc)) {
      b.classList.add('kbd-mod');
      b.addEventListener('pointerdown', (e) => {
        e.preventDefault();
        this.modifier(sc);
      });
      return b;
    }
    b.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      this.pressing.set(e.pointerId, sc);
      b.classList.add('down');
      try {
        b.setPointerCapture(e.pointerId);
      } catch {
        // the pointer is already gone
      }
      this.onKey(sc, true);
    });
    const up = (e) => {
      if (!this.pressing.has(e.pointerId)) return;
      const held = this.pressing.get(e.pointerId);
      this.pressing.delete(e.pointerId);
      b.classList.remove('down');
      this.onKey(held, false);
      this.releaseSticky(false);
    };
    b.addEventListener('pointerup', up);
    b.addEventListener('pointercancel', up);
    return b;
  }

  tap(sc) {
    this.onKey(sc, true);
    this.onKey(sc, false);
    this.releaseSticky(false);
  }

  modifier(sc, now = performance.now()) {
    const double = this.lastTap !== null && this.lastTap.sc === sc && now - this.lastTap.at < DOUBLE_TAP_MS;
    this.lastTap = { sc, at: now };
    if (this.sticky.has(sc)) {
      if (double) {
        this.sticky.set(sc, 'lock');
      } else {
        this.sticky.delete(sc);
        this.onKey(sc, false);
      }
    } else {
      this.sticky.set(sc, 'once');
      this.onKey(sc, true);
    }
    this.paint();
  }

  releaseSticky(all) {
    let changed = false;
    for (const [sc, mode] of [...this.sticky]) {
      if (all || mode === 'once') {
        this.sticky.delete(sc);
        this.onKey(sc, false);
        changed = true;
      }
    }
    if (changed) this.paint();
  }

  flushText(input) {
    const value = input.value;
    input.value = '';
    if (value !== '') this.onText(value);
  }

  paint() {
    for (const b of this.el.querySelectorAll('.kbd-mod')) {
      const mode = this.sticky.get(Number(b.dataset.sc));
      b.classList.toggle('on', mode !== undefined);
      b.classList.toggle('locked', mode === 'lock');
      b.setAttribute('aria-pressed', mode !== undefined ? 'true' : 'false');
    }
  }
}
